#pragma once
// What the account-group command tests share: the service's refusals as the double sends
// them, a picture of the program's state and the service's keys and devices to compare
// before and after a command, and waits on the double's request log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "doubles/service/service_double.h"
#include "support/desktop/headless_app.h"

namespace vm::desktop {
// Failed expectations show the rejection as the page would read it.
inline void PrintTo(const CommandError& error, std::ostream* out) { *out << serialize_command_error(error); }
}  // namespace vm::desktop

namespace vm::test {

// One way a service call fails, and the code the page then reads on either road.
struct ServiceFault {
  std::string name;
  Fault fault;
  std::string code;
};

// Every matching request fails (an authorised call that gets 401 refreshes and retries once:
// the retry fails too).
inline std::vector<ServiceFault> service_faults() {
  auto reply = [](int status, std::string body) {
    return Fault{.kind = Fault::Kind::Reply, .status = status, .body = std::move(body), .times = 0};
  };
  return {
      {"401", reply(401, R"({"type":"Unauthorized","data":null})"), "unauthorized"},
      {"403", reply(403, R"({"type":"Forbidden","data":null})"), "unauthorized"},
      {"404", reply(404, R"({"type":"NotFound","data":{"resource":"thing"}})"), "not_found"},
      {"409", reply(409, R"({"type":"Conflict","data":{"message":"taken"}})"), "internal"},
      {"500", reply(500, R"({"type":"Internal","data":null})"), "internal"},
      {"dropped connection", Fault{.kind = Fault::Kind::Drop, .times = 0}, "internal"},
  };
}

inline std::string request_args(const std::string& record_json) { return R"({"request":)" + record_json + "}"; }

// The program's cells and what the service keeps of keys and devices for one account.
struct StateSnapshot {
  std::optional<std::vector<std::uint8_t>> dek;
  std::optional<Uuid> device_id;
  std::optional<Uuid> user_id;
  bool scheduler = false;
  std::vector<std::string> key_copies;  // id and salt of each wrapped copy
  std::size_t devices = 0;
  bool operator==(const StateSnapshot&) const = default;
};

inline StateSnapshot snapshot(const desktop::App& app, const ServiceDouble& service, const std::string& user) {
  StateSnapshot s;
  if (auto dek = app.state.keys->dek()) s.dek = std::vector<std::uint8_t>(dek->span().begin(), dek->span().end());
  s.device_id = app.state.device_id->get();
  s.user_id = app.state.user_id->get();
  s.scheduler = app.state.scheduler->running();
  for (const auto& k : service.wrapped_keys(user)) s.key_copies.push_back(k.key_type + ":" + k.id + ":" + k.salt);
  s.devices = service.devices(user).size();
  return s;
}

inline std::vector<std::uint8_t> bytes_of(const SecretKey& key) { return {key.span().begin(), key.span().end()}; }

// Waits until the double has logged `count` requests to (method, path).
inline bool wait_for_requests(ServiceDouble& service, std::string_view method, std::string_view path, std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (service.http().count(method, path) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A fault that holds matching requests until release() (or the end of the test).
struct HeldRequests {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  bool released = false;
  Fault fault(int times = 1) const { return Fault{.kind = Fault::Kind::Hold, .times = times, .release = opened}; }
  void release() {
    if (!released) gate.set_value();
    released = true;
  }
  ~HeldRequests() { release(); }
};

}  // namespace vm::test
