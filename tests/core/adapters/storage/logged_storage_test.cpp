/*
 * Runs the storage that the factory returns beside a bare adaptor over the same place, so that a
 * difference between the two comes from the logging around the adaptor. A kind's make function
 * yields both storages, SetUp keeps them in the fixture, and both tests run once per kind. One
 * test sends a series of operations through the logged storage and compares the captured record,
 * its fields and the span around later records; the other makes failing calls on both storages and
 * compares the errors. The bare storage also seeds the place and checks its final state.
 */
#include "adapters/storage/logged_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapters/storage/local_fs/local_fs_storage_adaptor.h"
#include "adapters/storage/sftp/sftp_storage_adaptor.h"
#include "adapters/storage/storage_factory.h"
#include "api_types/debug_quoted.h"
#include "log/log.h"
#include "support/files/temp_dir.h"
#include "support/storages/sftp_peer.h"

namespace vm {
namespace {

const Uuid kLoggedId = Uuid::parse_hyphenated("0190a7b2-3c4d-7e8f-9a0b-1c2d3e4f5a6b").value();

// One kind the factory logs, with the same storage built bare beside it.
struct LoggedKind {
  // Ends up in the generated test name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string target;
  // True when the kind logs keys through debug_quoted, false when it logs them as given.
  bool quoted;
  // The factory's storage and the bare adaptor over one place; nothing after saying why.
  std::function<std::pair<std::unique_ptr<StoragePort>, std::unique_ptr<StoragePort>>(const test::TempDir&)> make;
};
void PrintTo(const LoggedKind& kind, std::ostream* os) { *os << kind.name; }

// A function with a result cannot use the ASSERT macros, so a factory error is recorded and two
// null pointers go back; the assertion in SetUp then ends the test.
std::pair<std::unique_ptr<StoragePort>, std::unique_ptr<StoragePort>> local_folder(const test::TempDir& dir) {
  auto made = create_storage_adaptor({api::LocalFilesystemConfig{dir.path().string()}}, kLoggedId, false);
  if (!made) {
    ADD_FAILURE() << made.error().to_string();
    return {};
  }
  return {std::move(*made), std::move(*check_storage_root(dir.path().string()))};
}

std::pair<std::unique_ptr<StoragePort>, std::unique_ptr<StoragePort>> sftp_folder(const test::TempDir&) {
  std::string missing;
  auto peer = test::sftp_peer(&missing);
  // A peer that is not configured counts as a failure and not as a skip.
  if (!peer) {
    ADD_FAILURE() << "the SFTP peer's variables are missing (" << missing << ")";
    return {};
  }
  // Both storages must get this one root, because the tests seed through the bare one and read
  // through the logged one.
  auto root = test::fresh_sftp_root(*peer);
  auto made = create_storage_adaptor({test::sftp_key_credentials(*peer, root)}, kLoggedId, false);
  if (!made) {
    ADD_FAILURE() << made.error().to_string();
    return {};
  }
  return {std::move(*made), std::move(*SftpStorageAdaptor::create(test::sftp_key_config(*peer, root)))};
}

const LoggedKind kKinds[] = {
    {"local_folder", std::string(kLocalFsStorageAdaptorLog), true, local_folder},
    {"sftp", std::string(kSftpStorageAdaptorLog), false, sftp_folder},
};

class LoggedStorageKinds : public ::testing::TestWithParam<LoggedKind> {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may dereference both
  // storages without a check.
  void SetUp() override {
    std::tie(logged_, bare_) = GetParam().make(dir_);
    ASSERT_TRUE(logged_ && bare_);
  }
  std::string text(std::string_view key) const { return GetParam().quoted ? debug_quoted(key) : std::string(key); }
  // The records of one call that name an operation, in the kind's target.
  std::vector<log::Record> calls(const log::CaptureSink& sink) const {
    // The level is compared as well, because a put also writes a debug record.
    std::vector<log::Record> out;
    for (auto& r : sink.records())
      if (r.target == GetParam().target && r.level == log::Level::Info) out.push_back(r);
    return out;
  }
  // Declared before the storages and therefore destroyed after them, so the folder outlives both.
  test::TempDir dir_;
  std::unique_ptr<StoragePort> logged_, bare_;
};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_P(LoggedStorageKinds, EveryOperationWritesOneRecordAndRunsInItsSpan) {
  // A quote in the key shows the kind's form of it.
  const std::string key = "u1/a\"b";
  const std::string content = "object-bytes-marker";
  // The seed lies in the folder u1/ but outside the prefix u1/a, so list has to return one key and
  // list_entries two.
  ASSERT_TRUE(bare_->put("u1/seed", bytes(content)).has_value());
  // The fields are expected in this order. The call returns whether the operation gave the right
  // result, so logging that alters an outcome fails too.
  struct Op {
    std::string name;
    std::vector<log::Field> fields;
    std::function<bool(const StoragePort&)> call;
  };
  const auto size = std::to_string(content.size());
  // The order matters: the puts create the key that the reads and lists need, and delete comes
  // last.
  const std::vector<Op> ops = {
      {"put", {{"key", text(key)}, {"size", size}}, [&](auto& s) { return s.put(key, bytes(content)).has_value(); }},
      {"put",
       {{"key", text(key)}, {"size", size}},
       [&](auto& s) { return s.put_view(key, bytes(content)).has_value(); }},
      {"get", {{"key", text(key)}}, [&](auto& s) { return s.get(key) == bytes(content); }},
      {"get",
       {{"key", text(key)}},
       [&](auto& s) {
         Bytes out;
         return s.get_into(key, out).has_value() && out == bytes(content);
       }},
      {"begin_put",
       {{"key", text(key)}},
       [&](auto& s) {
         auto put = s.begin_put(key, content.size());
         return put && (*put)->write(bytes(content)) && (*put)->finish();
       }},
      {"exists", {{"key", text(key)}}, [&](auto& s) { return s.exists(key) == true; }},
      {"list", {{"prefix", text("u1/a")}}, [&](auto& s) { return s.list("u1/a") == std::vector<std::string>{key}; }},
      {"list_entries", {{"folder", text("u1/")}}, [&](auto& s) { return s.list_entries("u1/").value().size() == 2; }},
      {"remove_unfinished_puts",
       {{"prefix", text("u1/")}},
       [&](auto& s) { return s.remove_unfinished_puts("u1/", std::chrono::system_clock::now()) == 0u; }},
      {"delete", {{"key", text(key)}}, [&](auto& s) { return s.remove(key).has_value(); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // A fresh capture for each operation puts the operation's own record at index 0.
    log::ScopedCapture capture;
    ASSERT_TRUE(op.call(*logged_));
    auto records = calls(capture.sink());
    ASSERT_EQ(records.size(), 1u) << capture.text();
    EXPECT_EQ(records[0].message, op.name);
    ASSERT_EQ(records[0].fields.size(), op.fields.size());
    // Built from the expected fields; for a put on the sftp kind it reads put{key=u1/a"b size=19}.
    std::string span = op.name + "{";
    for (std::size_t i = 0; i < op.fields.size(); ++i) {
      EXPECT_EQ(records[0].fields[i].key, op.fields[i].key);
      EXPECT_EQ(records[0].fields[i].value, op.fields[i].value);
      span += (i ? " " : "") + op.fields[i].key + "=" + op.fields[i].value;
    }
    span += "}";
    // What is written meanwhile carries the span ("stored 19 bytes" of a put); a streamed
    // put's writes come after its call.
    auto all = capture.sink().records();
    EXPECT_TRUE(all.at(0).spans.empty()) << "the record is written before the span opens";
    if (op.name != "begin_put") {
      for (std::size_t i = 1; i < all.size(); ++i) {
        ASSERT_FALSE(all[i].spans.empty()) << all[i].message;
        EXPECT_EQ(all[i].spans.back(), span) << all[i].message;
      }
    }
    if (op.name == "put") {
      EXPECT_TRUE(capture.contains("[DEBUG] stored " + size + " bytes span=" + span)) << capture.text();
    }
    EXPECT_FALSE(capture.contains(content)) << "an object's bytes were logged";
  }
  EXPECT_EQ(bare_->exists(key), false);
  // Nothing stays open: a record after the calls carries no storage span.
  log::ScopedCapture after;
  log::info("test", "after");
  EXPECT_TRUE(after.sink().records().at(0).spans.empty());
}

// The error of a failed call is the wrapped kind's, untouched, and the call writes nothing
// but its own record.
TEST_P(LoggedStorageKinds, AFailedCallHandsBackTheKindsOwnError) {
  // The kind is stated besides the comparison with the bare error, so two storages that fail in
  // the same wrong way do not pass.
  struct Case {
    std::string what;
    std::function<StorageResult<void>(const StoragePort&)> call;
    StorageError::Kind kind;
  };
  // Drops the value and keeps the error, so that get and list fit the function type of put.
  auto without_value = [](auto r) -> StorageResult<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {"get of a missing key", [&](auto& s) { return without_value(s.get("u1/missing")); },
       StorageError::Kind::NotFound},
      {"put outside the root", [&](auto& s) { return s.put("u1/../x", bytes("x")); }, StorageError::Kind::Validation},
      {"list outside the root", [&](auto& s) { return without_value(s.list("u1/../")); },
       StorageError::Kind::Validation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bare call comes before the capture, so its records cannot enter the count below.
    auto bare = c.call(*bare_);
    log::ScopedCapture capture;
    auto logged = c.call(*logged_);
    ASSERT_FALSE(bare.has_value());
    ASSERT_FALSE(logged.has_value());
    EXPECT_EQ(logged.error().kind(), c.kind);
    EXPECT_EQ(logged.error(), bare.error());
    EXPECT_EQ(logged.error().to_string(), bare.error().to_string());
    EXPECT_EQ(calls(capture.sink()).size(), 1u) << capture.text();
  }
}

INSTANTIATE_TEST_SUITE_P(FactoryKinds, LoggedStorageKinds, ::testing::ValuesIn(kKinds),
                         [](const auto& kind) { return kind.param.name; });

}  // namespace
}  // namespace vm
