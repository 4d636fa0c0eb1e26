#pragma once
// What the record tests share: fixed ids and times with their JSON forms, a golden check
// (the compact JSON is exactly the text, and the text reads back to the same value) and
// tables of inputs with the outcome of reading them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/date_time.h"
#include "api_types/encrypted_data.h"
#include "api_types/json/json.h"
#include "api_types/uuid.h"

namespace vm::api {

inline const Uuid kA = *Uuid::parse("0190f0c2-7a3b-7c4d-8e5f-0123456789ab");
inline const Uuid kB = *Uuid::parse("00000000-0000-0000-0000-0000000000b2");
inline const DateTime kT = DateTime::from_unix(1714550400);                // 2024-05-01T08:00:00Z
inline const DateTime kT2 = DateTime::from_unix(1714550400, 500'000'000);  // half a second later
#define A_JSON "\"0190f0c2-7a3b-7c4d-8e5f-0123456789ab\""
#define B_JSON "\"00000000-0000-0000-0000-0000000000b2\""
#define T_JSON "\"2024-05-01T08:00:00Z\""
#define T2_JSON "\"2024-05-01T08:00:00.500Z\""

inline const Base64EncryptedData kSealed{"AAECAwQFBgcICQoL", "3q2+7w==", EncryptionAlgorithm::Aes256Gcm};
#define SEALED_JSON "{\"nonce\":\"AAECAwQFBgcICQoL\",\"ciphertext\":\"3q2+7w==\",\"algorithm\":\"Aes256Gcm\"}"

template <class Rec>
void golden(const Rec& value, std::string_view text) {
  EXPECT_EQ(json::to_json(value), text);
  auto back = json::from_json_bytes<Rec>(text);
  ASSERT_TRUE(back) << text << "\n" << back.error().to_string();
  EXPECT_TRUE(*back == value) << text;
}

// "ok", or the error's message without its position (the conformance table pins those).
template <class Rec>
inline std::string read(std::string_view text) {
  auto r = json::from_json_bytes<Rec>(text);
  return r ? "ok" : r.error().message();
}

struct Example {
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
};
template <class Rec>
std::function<std::string(std::string_view)> as() {
  return [](std::string_view s) { return read<Rec>(s); };
}
inline void examples(const std::vector<Example>& list) {
  for (const auto& e : list) EXPECT_EQ(e.read(e.input), e.expected) << e.input;
}

}  // namespace vm::api
