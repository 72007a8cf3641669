#include "netweave/drivers/halden/cdriver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

std::string readAll(FILE* stream) {
  std::string content;
  std::rewind(stream);
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) content.append(buf, n);
  return content;
}

// A shim context whose stream is a scratch file, as cdriver_init would at the log file (no
// library is needed to write lines); `scratch` reads what reached the file.
class ShimOnScratch : public testing::Test {
 protected:
  void SetUp() override {
    scratch = std::tmpfile();
    ASSERT_NE(scratch, nullptr);
    FILE* shared = fdopen(dup(fileno(scratch)), "a");
    ASSERT_NE(shared, nullptr);
    cdriver_attach(&shim, nullptr, shared);
  }
  void TearDown() override {
    cdriver_exit(&shim);
    if (scratch != nullptr) std::fclose(scratch);
  }

  FILE* scratch = nullptr;
  cdriver shim{};
};

// What the shim writes reaches the file without any close.
TEST_F(ShimOnScratch, LinesReachTheFileAtOnce) {
  cdriver_log(&shim, "[Setup_by_config] input=br0");
  cdriver_logf(&shim, "[%s] return code=0x%x", "Setup_by_config", static_cast<unsigned>(-4110));
  std::string content = readAll(scratch);
  const std::regex layout(
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[netweave-cdriver\\] \\[Setup_by_config\\] "
      "input=br0\n"
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d \\[netweave-cdriver\\] \\[Setup_by_config\\] "
      "return code=0xffffeff2\n");
  EXPECT_TRUE(std::regex_match(content, layout)) << content;

  cdriver_exit(&shim);
  EXPECT_EQ(shim.stream, nullptr);
  EXPECT_EQ(shim.library, nullptr);
  cdriver_exit(&shim);  // a second call does nothing
  cdriver_log(&shim, "after exit");
  EXPECT_EQ(readAll(scratch), content);
}

// A name or a loader message with a line feed in it cannot add a line of its own: the shim's
// text gets the log's escapes and stays on its line; quotes and backslashes of JSON stay as they
// are.
TEST_F(ShimOnScratch, LinesEscapeControlCharacters) {
  cdriver_logf(&shim, "[New_bridge_config_wrapper] input=%s",
               "br0\n2026-03-04T05:06:07 [netweave-cdriver] forged\r\x1b[2K\xff");
  cdriver_log(&shim, "[Set_bridge_config_by_ifname_wrapper] input=br0, {\"a\":\"\\\"q\\\"\"}");
  const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d ", std::regex::multiline);
  EXPECT_EQ(
      std::regex_replace(readAll(scratch), stamp, "<time> "),
      R"(<time> [netweave-cdriver] [New_bridge_config_wrapper] input=br0\n2026-03-04T05:06:07 )"
      R"([netweave-cdriver] forged\r\x1b[2K\xff)"
      "\n"
      R"(<time> [netweave-cdriver] [Set_bridge_config_by_ifname_wrapper] input=br0, {"a":"\"q\""})"
      "\n");
}

// With no library loaded, a lookup fails and says so; it never searches the rest of the process,
// where a function of the same name (this test binary's own `malloc`, say) would be found.
TEST_F(ShimOnScratch, NoLookupWithoutTheLibrary) {
  void* address = reinterpret_cast<void*>(&readAll);
  EXPECT_EQ(cdriver_symbol(&shim, "malloc", &address), -1);
  EXPECT_EQ(address, nullptr);
  EXPECT_NE(readAll(scratch).find("malloc: liblinkcfg.so is not loaded\n"), std::string::npos);
}

}  // namespace
