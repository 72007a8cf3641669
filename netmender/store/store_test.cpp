#include "netmender/store/store.h"

#include <gtest/gtest.h>

#include "netmender/store/fake_store.h"

namespace store {
namespace {

TEST(NewStore, UnknownBackendNamesTheChoiceTheLayerStartedWith) {
  AddStore("registered-later", [](const std::vector<std::string>&, const Config*) {
    return Result<std::unique_ptr<Store>>(std::make_unique<FakeStore>());
  });
  auto made = NewStore("etcd", {"x"}, nullptr);
  ASSERT_FALSE(made);
  // Backends register after the layer has started, so the offered list stays empty.
  EXPECT_EQ(made.error().Text(), "Backend storage not supported yet, please choose one of ");
}

// Callers branch on an error's code: a failure that only shares a named error's text (a
// backend's or the engine's) is not that error.
TEST(Error, IsItsCodeAndText) {
  EXPECT_EQ(ErrKeyNotFound.code(), Error::Code::kKeyNotFound);
  EXPECT_EQ(ErrKeyNotFound, Error(Error::Code::kKeyNotFound, "Key not found in store"));
  EXPECT_NE(ErrKeyNotFound, Error("Key not found in store"));
  EXPECT_NE(ErrKeyNotFound, ErrKeyModified);
  EXPECT_EQ(Error("disk full"), Error("disk full"));
  EXPECT_EQ(NewStore("etcd", {"x"}, nullptr).error().code(), Error::Code::kBackendNotSupported);
}

TEST(NewStore, HandsOverToTheRegisteredConstructor) {
  std::vector<std::string> seenAddrs;
  std::string seenBucket;
  AddStore("mem", [&](const std::vector<std::string>& addrs, const Config* options) {
    seenAddrs = addrs;
    seenBucket = options->Bucket;
    return Result<std::unique_ptr<Store>>(tl::unexpected(Error("refused")));
  });
  Config config;
  config.Bucket = "b";
  auto made = NewStore("mem", {"/a", "/b"}, &config);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "refused");
  EXPECT_EQ(seenAddrs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(seenBucket, "b");

  // Registering again replaces the entry.
  AddStore("mem", [](const std::vector<std::string>&, const Config*) {
    return Result<std::unique_ptr<Store>>(std::make_unique<FakeStore>());
  });
  EXPECT_TRUE(NewStore("mem", {}, &config));
}

TEST(Channel, DeliversInOrderAndEndsWhenClosed) {
  Channel<int> ch;
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

}  // namespace
}  // namespace store
