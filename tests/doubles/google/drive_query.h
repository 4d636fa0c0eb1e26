#pragma once
// The Drive search language as far as the Google double understands it, and the "fields"
// selectors of partial replies. Private to the Google double.
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vm::test {

struct DriveCondition {
  enum class Kind { InParents, NameEquals, MimeTypeEquals, MimeTypeDiffers, Trashed };
  Kind kind;
  std::string value;  // the literal, unescaped
  bool flag = false;  // Trashed: the value compared with
};

// Parses "term and term ..." (see google_double.h); the error names what is wrong.
std::expected<std::vector<DriveCondition>, std::string> parse_drive_query(std::string_view q);

// A "fields" selector: "nextPageToken,files(id,name)". `all` for "*"; a field mapped to
// null selects the whole sub-object.
struct FieldSelector {
  bool all = false;
  std::map<std::string, std::shared_ptr<FieldSelector>> fields;
  bool selects(const std::string& name) const { return all || fields.contains(name); }
  // The selector of a sub-object: null means all of it.
  const FieldSelector* sub(const std::string& name) const;
};

std::expected<FieldSelector, std::string> parse_field_selector(std::string_view text);

}  // namespace vm::test
