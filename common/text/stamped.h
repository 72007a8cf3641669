// A line on standard error that begins with the local date and time ("2024/05/01 12:00:00 "),
// the form of the notices that the page-file engine hands its caller (an unlock that failed while
// closing): each program that opens a page file for writing prints them so.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

namespace text {

inline void PrintStamped(const std::string& line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
}

}  // namespace text
