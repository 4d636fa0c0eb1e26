// What a whole session leaves in the program's memory: after sign-in, unlock, the recovery
// key's export and sign_out, every readable writable page of this process (heaps, thread
// stacks, the main stack) is searched for the session's passwords, keys and tokens.
//
// The test must not be what is found: the service double runs in a child process, the
// secrets are made at run time and kept only masked (XOR with a random mask), the search
// unmasks byte by byte as it compares, and each call's argument text is built in one block
// and wiped after the call.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "domain/secret.h"
#include "doubles/service/service_double.h"
#include "program/headless/headless_shell.h"
#include "runtime/detached.h"
#include "support/files/temp_dir.h"
#include "support/processes/child_process.h"

namespace {

// The service double, out of the process under search: its address, then "code <code>" for
// every verification mail it would send.
int service_child(const std::string&) {
  vm::test::ServiceDouble service;
  service.on_verification_code([](const std::string&, const std::string& code) {
    std::printf("code %s\n", code.c_str());
    std::fflush(stdout);
  });
  service.start();
  std::printf("%s\n", service.base_url().c_str());
  std::fflush(stdout);
  while (true) ::pause();
}

const vm::test::ChildRole kServiceChild("session-service", service_child);

}  // namespace

namespace vm::desktop {
namespace {

// A secret known to the test only as its bytes XOR a mask.
struct Masked {
  std::string name;
  std::vector<std::uint8_t> mask, masked;

  std::size_t size() const { return masked.size(); }
  std::uint8_t at(std::size_t i) const { return masked[i] ^ mask[i]; }

  static Masked of(std::string name, std::span<const std::uint8_t> bytes) {
    Masked m{std::move(name), std::vector<std::uint8_t>(bytes.size()), std::vector<std::uint8_t>(bytes.size())};
    RAND_bytes(m.mask.data(), static_cast<int>(m.mask.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) m.masked[i] = bytes[i] ^ m.mask[i];
    return m;
  }
  static Masked of(std::string name, std::string_view text) {
    return of(std::move(name), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // A new password of letters and digits, made straight into its masked form.
  static Masked password(std::string name, std::size_t length = 32) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Masked m{std::move(name), std::vector<std::uint8_t>(length), std::vector<std::uint8_t>(length)};
    std::vector<std::uint8_t> pick(length);
    RAND_bytes(m.mask.data(), static_cast<int>(length));
    RAND_bytes(pick.data(), static_cast<int>(length));
    for (std::size_t i = 0; i < length; ++i)
      m.masked[i] = static_cast<std::uint8_t>(kAlphabet[pick[i] % 62]) ^ m.mask[i];
    return m;
  }
  // Lower-case hexadecimal of the bytes.
  Masked hex(std::string hex_name) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    Masked h{std::move(hex_name), std::vector<std::uint8_t>(size() * 2), std::vector<std::uint8_t>(size() * 2)};
    RAND_bytes(h.mask.data(), static_cast<int>(h.mask.size()));
    for (std::size_t i = 0; i < size(); ++i) {
      h.masked[2 * i] = static_cast<std::uint8_t>(kDigits[at(i) >> 4]) ^ h.mask[2 * i];
      h.masked[2 * i + 1] = static_cast<std::uint8_t>(kDigits[at(i) & 15]) ^ h.mask[2 * i + 1];
    }
    return h;
  }
};

// Argument text of one call, in one block reserved up front (no copy left by growing it),
// wiped when the call is over.
class CallText {
 public:
  CallText() { text_.reserve(1024); }
  ~CallText() { wipe_string(text_); }
  CallText& operator<<(std::string_view plain) {
    text_.append(plain);
    return *this;
  }
  CallText& operator<<(const Masked& secret) {
    for (std::size_t i = 0; i < secret.size(); ++i) text_.push_back(static_cast<char>(secret.at(i)));
    return *this;
  }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

// Where a piece of a secret was found.
struct Finding {
  const Masked* secret;
  const char* piece;
  char region[96];
};

// Pieces searched for: the whole secret, its first and its last 12 bytes (a copy may be cut
// or partly overwritten by the allocator's own links).
constexpr std::size_t kPiece = 12;

// The address sanitizer's shadow: terabytes of mapped memory that hold poison marks, never
// program data, and that would take hours to read. Empty without the sanitizer.
struct Shadow {
  std::uint64_t begin = 0, end = 0;
  bool holds(std::uint64_t start, std::uint64_t stop) const { return begin <= start && stop <= end; }
};

Shadow sanitizer_shadow() {
#if defined(__SANITIZE_ADDRESS__)
  std::size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  // The shadow of the whole user address space, the gap between its two halves included.
  return {offset, offset + (std::uint64_t{0x7fffffffffff} >> scale) + 1};
#else
  return {};
#endif
}

// The search allocates nothing while it runs: a block it took from the allocator could be
// one that held a secret, which would then go unseen. Its buffers are mappings of its own.
class MemoryScan {
 public:
  explicit MemoryScan(const std::vector<Masked>& secrets) : secrets_(secrets) {
    buffer_ = static_cast<std::uint8_t*>(
        ::mmap(nullptr, kBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    maps_ = static_cast<char*>(::mmap(nullptr, kMaps, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~MemoryScan() {
    ::munmap(buffer_, kBuffer);
    ::munmap(maps_, kMaps);
  }
  MemoryScan(const MemoryScan&) = delete;
  MemoryScan& operator=(const MemoryScan&) = delete;

  // The findings, at most kMaxFindings of them.
  std::span<const Finding> run() {
    count_ = 0;
    std::size_t maps_size = 0;
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    for (ssize_t n; fd >= 0 && (n = ::read(fd, maps_ + maps_size, kMaps - 1 - maps_size)) > 0;)
      maps_size += static_cast<std::size_t>(n);
    if (fd >= 0) ::close(fd);
    maps_[maps_size] = '\0';
    int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0 || maps_size == 0) throw std::runtime_error("cannot read this process's memory");
    for (char* line = maps_; line < maps_ + maps_size;) {
      char* eol = std::strchr(line, '\n');
      if (eol) *eol = '\0';
      unsigned long long start = 0, end = 0, inode = 0;
      char perms[5] = {};
      int path_at = 0;
      if (std::sscanf(line, "%llx-%llx %4s %*s %*s %llu %n", &start, &end, perms, &inode, &path_at) >= 4) {
        const char* path = path_at > 0 ? line + path_at : "";
        bool wanted = perms[0] == 'r' && std::strcmp(path, "[vvar]") != 0 && std::strcmp(path, "[vsyscall]") != 0 &&
                      // pages of a file that were never written hold the file's bytes only
                      (perms[1] == 'w' || inode == 0);
        auto own = [&](const void* p) {
          auto a = reinterpret_cast<std::uintptr_t>(p);
          return start <= a && a < end;
        };
        if (wanted && !own(buffer_) && !own(maps_) && !shadow_.holds(start, end))
          scan_region(mem, start, end, *path ? path : "anonymous memory");
      }
      line = eol ? eol + 1 : maps_ + maps_size;
    }
    ::close(mem);
    return {findings_.data(), count_};
  }

 private:
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kOverlap = 256;
  static constexpr std::size_t kBuffer = kChunk + kOverlap;
  static constexpr std::size_t kMaps = 8 << 20;
  static constexpr std::size_t kMaxFindings = 64;

  void scan_region(int mem, std::uint64_t start, std::uint64_t end, const char* region) {
    for (std::uint64_t at = start; at < end; at += kChunk) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, end - at));
      ssize_t got = ::pread(mem, buffer_, want, static_cast<off_t>(at));
      if (got <= 0) continue;
      for (const auto& s : secrets_) search(s, static_cast<std::size_t>(got), region);
    }
  }

  void search(const Masked& s, std::size_t n, const char* region) {
    struct Piece {
      const char* name;
      std::size_t from, length;
    };
    const Piece pieces[] = {{"whole", 0, s.size()}, {"head", 0, kPiece}, {"tail", s.size() - kPiece, kPiece}};
    for (const auto& p : pieces) {
      const auto first = s.at(p.from);
      for (std::size_t i = 0; i + p.length <= n;) {
        auto* hit = static_cast<const std::uint8_t*>(std::memchr(buffer_ + i, first, n - p.length + 1 - i));
        if (!hit) break;
        std::size_t at = static_cast<std::size_t>(hit - buffer_);
        std::size_t k = 1;
        while (k < p.length && buffer_[at + k] == s.at(p.from + k)) ++k;
        if (k == p.length) {
          if (count_ < kMaxFindings) {
            Finding& f = findings_[count_++];
            f.secret = &s;
            f.piece = p.name;
            std::snprintf(f.region, sizeof f.region, "%s", region);
          }
          return;  // one finding per secret and chunk tells enough
        }
        i = at + 1;
      }
    }
  }

  const std::vector<Masked>& secrets_;
  const Shadow shadow_ = sanitizer_shadow();
  std::uint8_t* buffer_ = nullptr;
  char* maps_ = nullptr;
  std::array<Finding, kMaxFindings> findings_{};
  std::size_t count_ = 0;
};

std::string describe(std::span<const Finding> found) {
  std::string out;
  for (const auto& f : found) out += f.secret->name + " (" + f.piece + ") in " + f.region + "\n";
  return out;
}

// The value of a JSON string member in a reply, masked; the reply is wiped after.
Masked take_member(std::string name, InvokeOutcome& reply, std::string_view member) {
  std::string key = "\"" + std::string(member) + "\":\"";
  auto at = reply.json.find(key);
  if (at == std::string::npos) throw std::runtime_error("no " + std::string(member) + " in the reply");
  at += key.size();
  auto end = reply.json.find('"', at);
  auto m = Masked::of(std::move(name), std::string_view(reply.json).substr(at, end - at));
  wipe_string(reply.json);
  return m;
}

TEST(SessionMemory, AfterSignOutNoPasswordKeyOrTokenOfTheSessionIsLeftInMemory) {
  auto service = test::ChildProcess::start("session-service", "");
  auto base_url = service.read_line();
  ASSERT_TRUE(base_url) << "the service double did not start";

  std::vector<Masked> secrets;
  secrets.reserve(16);
  // The search sees a copy freed unwiped, as the allocator leaves it.
  {
    secrets.push_back(Masked::password("a planted copy", 64));
    const Masked& planted = secrets.back();
    auto* block = static_cast<char*>(std::malloc(planted.size()));
    for (std::size_t i = 0; i < planted.size(); ++i) block[i] = static_cast<char>(planted.at(i));
    static char* volatile kept;  // so that the block is really written and freed
    kept = block;
    std::free(kept);
    MemoryScan scan(secrets);
    ASSERT_FALSE(scan.run().empty()) << "the search finds nothing";
    secrets.clear();
  }

  test::TempDir data_dir;
  auto shell =
      std::make_unique<HeadlessShell>(HeadlessShell::Options{.data_dir = data_dir.path(), .base_url = *base_url});
  ASSERT_TRUE(shell->set_up());
  // A reply is the page's copy (the sign-in's holds the tokens): it is wiped once read.
  auto call = [&](std::string_view command, const CallText& args) {
    auto outcome = shell->invoke(command, args.view());
    EXPECT_TRUE(outcome.ok) << command << ": " << outcome.json;
    return outcome;
  };
  auto run = [&](std::string_view command, const CallText& args) {
    auto outcome = call(command, args);
    wipe_string(outcome.json);
  };

  auto account = Masked::password("the account password");
  auto encryption = Masked::password("the encryption password");
  run("signup_and_login",
      CallText() << R"({"request":{"name":"Alex","email":"alex@example.com","password":")" << account << R"("}})");
  auto code = service.read_line().value_or("code ?").substr(5);
  run("verify_email", CallText() << R"({"request":{"email":"alex@example.com","code":")" << code << R"("}})");
  run("login", CallText() << R"({"request":{"email":"alex@example.com","password":")" << account << R"("}})");
  const auto& connection = shell->app().state.services->user_api.connection();
  secrets.push_back(Masked::of("the access token", connection.get_access_token()->view()));
  secrets.push_back(Masked::of("the refresh token", connection.tokens()->refresh_token()->view()));

  run("setup_encryption", CallText() << R"({"request":{"password":")" << encryption << R"("}})");
  run("get_or_create_device", CallText() << R"({"display_name":"laptop"})");
  run("unlock_encryption", CallText() << R"({"request":{"password":")" << encryption << R"("}})");
  {
    auto dek = shell->app().state.keys->dek().value();
    auto key = Masked::of("the data-encryption key", dek.span());
    secrets.push_back(key.hex("the data-encryption key in hexadecimal"));
    secrets.push_back(std::move(key));
  }
  auto exported = call("export_recovery_key", CallText() << "{}");
  secrets.push_back(take_member("the recovery key", exported, "recovery_key"));
  run("sign_out", CallText() << "{}");
  ASSERT_TRUE(shell->wait_idle(std::chrono::seconds(30)));
  secrets.push_back(std::move(account));
  secrets.push_back(std::move(encryption));

  MemoryScan scan(secrets);
  auto found = scan.run();
  EXPECT_TRUE(found.empty()) << describe(found);

  shell.reset();
  EXPECT_TRUE(wait_for_detached_tasks(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace vm::desktop
