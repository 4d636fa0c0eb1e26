#pragma once
// The content of a lock object on a storage ("{user_id}/locks/{name}"): its random name, its
// kind and when its holder last wrote it. Nothing names a file, a computer or a person: the
// storage may be shared with others and read by its provider.
// {"name":"3f9c...","kind":"Shared","time":"2026-12-17T06:00:00Z"}
#include <string>

#include "api_types/date_time.h"
#include "api_types/json/json.h"

namespace vm::api {

// A backup holds a shared lock, a collection an exclusive one.
enum class StorageLockKind { Shared, Exclusive };
VM_JSON_ENUM(StorageLockKind, "Shared", "Exclusive")

struct StorageLockRecord {
  std::string name;
  StorageLockKind kind = StorageLockKind::Shared;
  DateTime time;
  bool operator==(const StorageLockRecord&) const = default;
};
VM_JSON_RECORD(StorageLockRecord, field("name", &Self::name), field("kind", &Self::kind), field("time", &Self::time))

}  // namespace vm::api
