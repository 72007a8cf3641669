#include "netweave/drivers/halden/cdriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

std::string ReadAll(FILE* stream) {
  std::string content;
  std::rewind(stream);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) content.append(buf, n);
  return content;
}

// The shim's stream is process-wide state: point it at a scratch file, as cdriver_init would at
// the log file, and check what reaches the file without any close.
TEST(Cdriver, ShimLinesReachTheFileAtOnce) {
  FILE* scratch = std::tmpfile();
  ASSERT_NE(scratch, nullptr);
  FILE* shared = fdopen(dup(fileno(scratch)), "a");
  ASSERT_NE(shared, nullptr);
  logfile = shared;

  cdriver_log("[Setup_by_config] input=br0");
  cdriver_logf("[%s] return code=0x%x", "Setup_by_config", static_cast<unsigned>(-4110));
  std::string content = ReadAll(scratch);
  const std::regex layout(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[netweave-cdriver\\] \\[Setup_by_config\\] "
      "input=br0\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[netweave-cdriver\\] \\[Setup_by_config\\] "
      "return code=0xffffeff2\n");
  EXPECT_TRUE(std::regex_match(content, layout)) << content;

  cdriver_exit();
  EXPECT_EQ(logfile, nullptr);
  EXPECT_EQ(dlhandle, nullptr);
  cdriver_exit();  // a second call does nothing
  cdriver_log("after exit");
  EXPECT_EQ(ReadAll(scratch), content);
  std::fclose(scratch);
}

}  // namespace
