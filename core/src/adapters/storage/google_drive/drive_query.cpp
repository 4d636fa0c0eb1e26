/*
 * Builds the search expressions for Drive's file list from ids and names, each quoted by
 * query_literal. The text is not yet URL-encoded; files_url does that when the request is built.
 */
#include "adapters/storage/google_drive/drive_query.h"

namespace vm::drive {

std::string query_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    // The name it's becomes 'it\'s'; without the backslash the literal would end after "it" and
    // the rest would be read as query syntax.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string folder_search_query(std::string_view parent_id, std::string_view name) {
  return query_literal(parent_id) + " in parents and name = " + query_literal(name) +
         " and mimeType = " + query_literal(kFolderMimeType) + " and trashed = false";
}

std::string file_search_query(std::string_view folder_id, std::string_view name) {
  return query_literal(folder_id) + " in parents and name = " + query_literal(name) +
         " and mimeType != " + query_literal(kFolderMimeType) + " and trashed = false";
}

std::string file_list_query(std::string_view folder_id) {
  return query_literal(folder_id) + " in parents and mimeType != " + query_literal(kFolderMimeType) +
         " and trashed = false";
}

std::string item_list_query(std::string_view folder_id) {
  return query_literal(folder_id) + " in parents and trashed = false";
}

}  // namespace vm::drive
