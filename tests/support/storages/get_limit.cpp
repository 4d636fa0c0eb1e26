/*
 * Checks an adaptor's download limit from both sides: an object of exactly the limit arrives
 * whole, and larger ones are refused with a fixed error, whether or not their size is declared.
 */
#include "support/storages/get_limit.h"

#include <gtest/gtest.h>

namespace vm::test {

void expect_get_limit(const std::function<void(const Flood&)>& serve, const std::function<StorageResult<Bytes>()>& get,
                      std::string_view storage) {
  struct Case {
    const char* name;
    Flood flood;
    bool refused;
  };
  const Case cases[] = {
      {"16 MiB exactly", {.bytes = kMaxGetBytes}, false},
      {"one byte more, declared", {.bytes = kMaxGetBytes + 1}, true},
      {"256 MiB declared", {.bytes = 256u << 20}, true},
      {"256 MiB chunked", {.bytes = 256u << 20, .declared = false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flood must be set up before get runs, since get takes no argument to choose a case.
    serve(c.flood);
    auto got = get();
    if (!c.refused) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->size(), kMaxGetBytes);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), object_too_large(storage));
    EXPECT_EQ(got.error().to_string(),
              "Internal error: " + std::string(storage) + " object is larger than the 16 MiB a download may hold");
    // What the kernel's socket buffers hold beyond the limit is all that may have gone.
    EXPECT_LT(c.flood.sent->load(), 40u << 20) << "the adaptor read on past the limit";
  }
}

}  // namespace vm::test
