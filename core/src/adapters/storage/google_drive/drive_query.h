#pragma once
// Search expressions of the Drive files list. Every value put into one is a quoted string
// literal with "\" and "'" escaped, so that ids and names are matched literally whatever
// characters they hold.
#include <string>
#include <string_view>

namespace vm::drive {

inline constexpr std::string_view kFolderMimeType = "application/vnd.google-apps.folder";

// 'value' with a backslash before every backslash and single quote.
std::string query_literal(std::string_view value);

// Untrashed folders of that name directly under `parent_id`.
std::string folder_search_query(std::string_view parent_id, std::string_view name);
// Untrashed files (not folders) of that name directly in `folder_id`.
std::string file_search_query(std::string_view folder_id, std::string_view name);
// Every untrashed file (not folder) directly in `folder_id`.
std::string file_list_query(std::string_view folder_id);
// Every untrashed item directly in `folder_id`, folders included.
std::string item_list_query(std::string_view folder_id);

}  // namespace vm::drive
