// What a call leaves in the memory it gives back. This program replaces the global
// allocation functions: while a case watches, every block freed through them is searched for
// the call's secret before it goes back to the allocator. The secret is longer than any
// short-string buffer, so every copy of it lives in such a block.
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "api_types/auth.h"
#include "router/router.h"
#include "support/desktop/headless_app.h"

namespace {

// These 43 characters need no JSON escape, so the bytes look the same in the raw argument text and
// in the decoded value, and one search finds both.
constexpr char kSecret[] = "Vq7-ajgopk-5p6f3y1n0o4n2g3c8i2i6t1z8d1k1a90";

// Turned on just around a call, so the strings the test itself builds and frees with the secret in
// them are not counted. Atomic because blocks may be freed on other threads than the test's.
std::atomic<bool> watching{false};
std::atomic<int> freed_with_secret{0};

// Must run before std::free, while the block may still be read, and must not allocate or free
// through the replaced functions. The search covers the usable size, which can exceed the size
// asked for, so bytes left in the slack after a string are seen too.
void inspect(void* p) noexcept {
  if (!p || !watching.load(std::memory_order_relaxed)) return;
  std::size_t n = malloc_usable_size(p);
  // The terminating zero is left out of the search (44 - 1 = 43 bytes), so a copy in the middle of
  // a longer JSON text matches as well.
  if (::memmem(p, n, kSecret, sizeof kSecret - 1) != nullptr) freed_with_secret.fetch_add(1);
}

// malloc(0) may return null, but operator new has to return a usable pointer, so a size of zero
// becomes one byte.
void* allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  inspect(p);
  std::free(p);
}

namespace vm::desktop {
namespace {

using namespace std::chrono_literals;

// The login handler replies with the e-mail alone, so a password in the reply could not come from
// the handler. no_args reads nothing, which makes any key sent to it an unread one.
std::shared_ptr<const CommandTable> probe_table() {
  auto table = std::make_shared<CommandTable>();
  table->add(
      "login", [](const App&, api::LoginRequest request) -> CommandResult<std::string> { return request.email; },
      arg<api::LoginRequest>("request"));
  table->add("no_args", [](const App&) -> CommandResult<bool> { return true; });
  table->add(
      "label", [](const App&, std::optional<std::string> label) -> CommandResult<bool> { return label.has_value(); },
      arg<std::optional<std::string>>("label"));
  return table;
}

class CallMemoryTest : public test::HeadlessAppTest {
 protected:
  std::shared_ptr<const CommandTable> commands() override { return probe_table(); }
};

TEST_F(CallMemoryTest, AFinishedCallLeavesNoCopyOfItsArgumentsInTheMemoryItGaveBack) {
  const std::string s = kSecret;
  struct Case {
    std::string what;
    std::string name;
    std::string args;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a record by key", "login", R"({"request":{"email":"a@example.com","password":")" + s + R"("}})", true},
      {"a record as an array", "login", R"({"request":["a@example.com",")" + s + R"("]})", true},
      {"an escaped password", "login",
       R"({"request":{"email":"a@example.com","password":")" + s + R"(\n\u0041\")" + s + R"("}})", true},
      {"a key given twice", "login",
       R"({"request":{"email":"a@example.com","password":")" + s +
           R"("},"request":{"email":"b@example.com","password":"p"}})",
       true},
      {"a key the command does not read", "no_args", R"({"unused":{"password":")" + s + R"("}})", true},
      {"a refused record", "login", R"({"request":{"password":")" + s + R"("}})", false},
      {"a value of the wrong type", "label", R"({"label":{"password":")" + s + R"("}})", false},
      {"an object cut short", "label", R"({"unused":")" + s + R"(")", false},
      {"a subscription", "plugin:event|listen", R"({"event":"x","handler":1,"unused":")" + s + R"("})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These copies live to the end of the pass, when watching is off again, so their own release
    // is not counted.
    std::string name = c.name;
    std::string args = c.args;
    freed_with_secret = 0;
    watching = true;
    auto outcome = shell->invoke(name, args);
    // Work still running after the reply could free blocks holding the arguments, so the watch
    // lasts until the shell is idle.
    ASSERT_TRUE(shell->wait_idle(10s));
    watching = false;
    EXPECT_EQ(outcome.ok, c.ok) << outcome.json;
    EXPECT_EQ(outcome.json.find(s), std::string::npos) << outcome.json;
    EXPECT_EQ(freed_with_secret.load(), 0) << "blocks given back holding the argument text";
  }
}

}  // namespace
}  // namespace vm::desktop
