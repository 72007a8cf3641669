/*
 * Test helpers that move whole files as byte vectors and run one in-process salvage of given
 * bytes. SalvageBytes writes the input, captures what Salvage prints to stdout, checks the input
 * is unchanged, then reads back the side files and the new file's state.
 */
#include "tools/tome/salvage_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/tome/salvage.h"

namespace tometool::testing {

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& path) {
  const Bytes b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Outcome SalvageBytes(const testsupport::TempDir& dir, const Bytes& bytes, const std::string& name) {
  const std::string in = dir.File(name + ".db"), out = dir.File(name + ".new");
  // Files left by an earlier run under the same name are removed, so none is read back as this
  // run's.
  for (const std::string& f : {in, out, out + ".others", out + ".lost"}) std::remove(f.c_str());
  WriteBytes(in, bytes);
  Outcome o;
  ::testing::internal::CaptureStdout();
  o.status = Salvage(in, out);
  o.report = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadBytes(in), bytes) << "the input was changed";
  // On status 2 the side files and state are not read and stay empty.
  if (o.status == 2) return o;
  o.side = ReadText(out + ".others");
  o.list = ReadText(out + ".lost");
  o.state = ReadState(out);
  return o;
}

}  // namespace tometool::testing
