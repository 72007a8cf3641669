// The scripted host library (linkcfg_fake.c) in place of liblinkcfg.so for one test. It loads the
// fake, hands it to the shim through the shim's one seam (cdriver_attach) together with a shim
// stream on a log file of its own, and takes both back (cdriver_exit) when it goes. It has a
// driver of its own, in place while it lives. Tests that use it define NW_LINKCFG_FAKE, the path
// of the built fake.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "netweave/drivers/halden/cdriver.h"
#include "netweave/drivers/halden/driver.h"
#include "tests/support/temp_dir.h"

namespace halden::testdata {

class FakeHost {
 public:
  FakeHost() : fake_(Load()), logPath_(dir_.File("netweave.log")) {
    Reset();
    Attach(Load());
  }
  ~FakeHost() {
    cdriver_exit(&driver_.shim);
    dlclose(fake_);
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // A handle of its own on the fake (the library stays loaded, and keeps its script, while any is
  // open), for Attach.
  static void* Load() {
    void* library = dlopen(NW_LINKCFG_FAKE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    return library;
  }

  // Makes `library` the shim's host from now on (another library, or the fake again through
  // Load()); the shim's lines still go to LogPath().
  void Attach(void* library) {
    FILE* stream = std::fopen(logPath_.c_str(), "a");
    if (stream == nullptr) throw std::runtime_error("fopen " + logPath_);
    cdriver_attach(&driver_.shim, library, stream);
  }

  // The file that the shim's lines go to.
  const std::string& LogPath() const { return logPath_; }

  // The fake's script: its answers for the next calls, and what it was given.
  void Reset() { Call<void (*)()>("fake_reset")(); }
  void SetCode(int32_t code) { Call<void (*)(int32_t)>("fake_set_code")(code); }
  void SetText(const char* text) { Call<void (*)(const char*)>("fake_set_text")(text); }
  void SetBusy(int calls) { Call<void (*)(int)>("fake_set_busy")(calls); }
  void SetFillAll() { Call<void (*)(int)>("fake_set_fill_all")(1); }
  int Calls() { return Call<int (*)()>("fake_calls")(); }
  int32_t LastIdx() { return Call<int32_t (*)()>("fake_last_idx")(); }
  int32_t LastLen() { return Call<int32_t (*)()>("fake_last_len")(); }
  int32_t LastSize() { return Call<int32_t (*)()>("fake_last_size")(); }
  std::string LastName() { return Call<const char* (*)()>("fake_last_name")(); }
  std::string LastJson() { return Call<const char* (*)()>("fake_last_json")(); }

 private:
  // The address is copied, since ISO C++ has no conversion from object to function pointers.
  template <class Fn>
  Fn Call(const char* name) const {
    void* symbol = dlsym(fake_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("the fake lacks ") + name);
    Fn fn;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
  }

  Driver driver_;
  DriverScope inPlace_{driver_};
  void* fake_;  // our own handle, for the script
  testsupport::TempDir dir_;
  std::string logPath_;
};

}  // namespace halden::testdata
