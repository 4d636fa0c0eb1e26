#pragma once
// The payload of "download-finished": what became of a file the page saved through the Save
// dialog, so that the page never goes on as if a file were saved that was not.
#include <optional>
#include <string>

#include "api_types/json/json.h"

namespace vm::api {

// {"file_name": the page's name for it, "saved": true once written, "error": why it was not
// written, null when it was or when the person cancelled}.
struct DownloadOutcome {
  std::string file_name;
  bool saved = false;
  std::optional<std::string> error;
  bool operator==(const DownloadOutcome&) const = default;
};
VM_JSON_RECORD(DownloadOutcome, field("file_name", &Self::file_name), field("saved", &Self::saved),
               field("error", &Self::error))

// Compiled once, in download.cpp.
#define VM_API_DOWNLOAD_CODECS DownloadOutcome
VM_JSON_COMPILED(VM_API_DOWNLOAD_CODECS)

}  // namespace vm::api
