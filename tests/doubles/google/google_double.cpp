/*
 * Serves an in-memory imitation of Google's OAuth, user-info and Drive v3 endpoints from one
 * loopback HTTP server, so that a client can be tested without reaching Google. A request goes
 * from its route to a State handler, which checks the token and the query, takes the mutex, works
 * on the stored files and writes a JSON reply. The consent route issues codes, the token route
 * turns them into tokens, and the Drive and user-info routes look up the grant behind a bearer
 * token. The GoogleDouble methods at the end seed and inspect the same State under the same mutex.
 */
#include "doubles/google/google_double.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "doubles/common/json_reply.h"
#include "doubles/common/oauth_grants.h"
#include "doubles/google/drive_query.h"

namespace vm::test {
namespace {

constexpr const char* kFilesPath = "/drive/v3/files";

// Only the end of the scope is compared, so the scopes that default_scopes builds on the double's
// own base URL count just as those on Google's host do.
bool is_drive_scope(std::string_view scope) {
  return scope.ends_with("/auth/drive.file") || scope.ends_with("/auth/drive");
}

// Decides which scopes the consent route accepts. The three short names stand alone; anything else
// must be an http or https URL with one of the four endings, so a scope ending in
// "/auth/drive.readonly" is refused.
bool known_drive_scope(std::string_view scope) {
  if (scope == "openid" || scope == "email" || scope == "profile") return true;
  if (!scope.starts_with("http://") && !scope.starts_with("https://")) return false;
  return is_drive_scope(scope) || scope.ends_with("/auth/userinfo.email") || scope.ends_with("/auth/userinfo.profile");
}

bool may_read_email(const std::vector<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [](const std::string& s) {
    return s == "email" || std::string_view(s).ends_with("/auth/userinfo.email");
  });
}

// Google's error body of the Drive and user-info APIs.
void drive_error(httplib::Response& res, int status, const std::string& reason, const std::string& message,
                 const std::string& location = "", const std::string& location_type = "parameter") {
  // The message appears twice in the body, once for the whole error and once in the single entry
  // of "errors", while the reason appears only in the entry. Location and its type go together or
  // not at all.
  Json detail{{"message", message}, {"domain", "global"}, {"reason", reason}};
  if (!location.empty()) {
    detail["location"] = location;
    detail["locationType"] = location_type;
  }
  reply_json(res, status, Json{{"error", {{"code", status}, {"message", message}, {"errors", Json::array({detail})}}}});
}

void invalid_value(httplib::Response& res, const std::string& parameter, const std::string& why) {
  drive_error(res, 400, "invalid", "Invalid Value: " + why, parameter);
}

void unauthenticated(httplib::Response& res) {
  res.set_header("WWW-Authenticate", "Bearer realm=\"google-double\", error=\"invalid_token\"");
  drive_error(res, 401, "authError", "Invalid Credentials", "Authorization", "header");
}

// Used when a request names no fields. A null entry selects the field whole. The selector is built
// once, on first use, and callers may keep the reference because it is static.
const FieldSelector& default_file_selector() {
  static const FieldSelector selector = [] {
    FieldSelector s;
    for (const char* n : {"kind", "id", "name", "mimeType"}) s.fields[n] = nullptr;
    return s;
  }();
  return selector;
}

// Needed beside the default selector because a bare "files" in a listing asks for every field of
// each file, not for the four default ones.
const FieldSelector& all_fields() {
  static const FieldSelector selector = [] {
    FieldSelector s;
    s.all = true;
    return s;
  }();
  return selector;
}

// Where a listing resumes. The query is kept with the offset because the offset counts matches of
// that query and means nothing for another one.
struct PageCursor {
  std::string q;
  std::size_t offset = 0;
};

// What the client said about a file. An absent member leaves the default to create, whereas an
// empty name is kept as a name.
struct Metadata {
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> parent;
};

// A resumable upload begun and not yet whole: the file it makes (or the file it updates)
// and the bytes received, in order.
struct ResumableUpload {
  Metadata metadata;
  std::optional<std::string> file_id;
  std::string content_type;
  std::string content;
};

// 262144 bytes. Each piece but the last must be a multiple of this.
constexpr std::size_t kResumablePieceUnit = 256u << 10;

// "bytes a-b/total", "bytes a-b/*" or "bytes */total"; nothing when malformed.
struct ContentRange {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parse_content_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    // Nineteen digits still fit in 64 bits, while twenty might not and would make stoull throw.
    // The digit test also keeps out signs and leading spaces, which stoull would accept.
    if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoull(std::string(t));
  };
  ContentRange range;
  std::string_view span = text.substr(0, slash), total = text.substr(slash + 1);
  if (total != "*") {
    range.total = number(total);
    if (!range.total) return std::nullopt;
  }
  if (span != "*") {
    auto dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = number(span.substr(0, dash)), last = number(span.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    range.span = {{*first, *last}};
  } else if (!range.total) {
    return std::nullopt;
  }
  return range;
}

}  // namespace

// The MIME type alone makes an item a folder; there is no separate flag to keep in step.
bool DriveFile::is_folder() const { return mime_type == kDriveFolderMimeType; }

struct GoogleDouble::State {
  Options options;
  LoopbackHttpServer server;
  OAuthGrants& grants;

  // Guards the members below it. It is not recursive: handlers and the public methods lock it once
  // and then call store helpers that do not lock, so a helper that locked it again would deadlock.
  // It is mutable so that const readers can lock it.
  mutable std::mutex mutex;
  GoogleAccount consenting;
  std::map<std::string, GoogleAccount> accounts;                  // by id
  std::set<std::pair<std::string, std::string>> granted_offline;  // (client, account)
  std::string root_id = random_token("0A", 12);
  std::vector<DriveFile> files;  // creation order; the root is not among them
  // Keyed by page token. Entries stay after use, so a client may ask for the same page again.
  std::map<std::string, PageCursor> cursors;
  std::map<std::string, ResumableUpload> uploads;  // by upload_id
  // Zero means no cap beyond the pageSize of the request.
  std::size_t page_cap = 0;

  // Members are initialised in the order of declaration, so options is already filled when
  // consenting copies the account from it. The account is also entered in accounts, where userinfo
  // looks it up.
  State(Options o, OAuthGrants& g) : options(std::move(o)), grants(g), consenting(options.account) {
    accounts[consenting.id] = consenting;
  }

  std::string base() const { return server.base_url(); }

  // The grant for tokens handed out directly, without the consent route. Absent scopes mean the
  // defaults; an empty list stays empty, and Drive requests then answer 403. It takes the mutex
  // itself, so callers must not hold it.
  OAuthGrant grant_for(std::optional<std::vector<std::string>> scopes) const {
    std::lock_guard lock(mutex);
    return {options.client_id, scopes ? *scopes : default_scopes(), consenting.id};
  }

  std::vector<std::string> default_scopes() const { return {base() + "/auth/drive.file", "openid", "email"}; }

  // --- store, under `mutex` ---
  std::string resolve_alias(const std::string& id) const { return id == "root" ? root_id : id; }

  // A linear search in which the first match wins. The pointer leads into the vector, so an insert
  // or an erase makes it invalid. The root is not stored, so its id finds nothing.
  DriveFile* find_item(const std::string& id) {
    auto it = std::find_if(files.begin(), files.end(), [&](const DriveFile& f) { return f.id == id; });
    return it == files.end() ? nullptr : &*it;
  }

  bool is_folder_id(const std::string& id) {
    // The root needs its own test because find_item cannot find it.
    if (id == root_id) return true;
    auto* f = find_item(id);
    return f && f->is_folder();
  }

  std::chrono::system_clock::duration clock_offset{};
  std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now() + clock_offset; }

  // An empty id gets a random one; a given id is kept without a search for duplicates, so it
  // should be new, or find_item will keep returning the earlier item. Whatever time the caller set
  // is replaced by the double's clock. The parent is not checked here: create does that for
  // requests.
  std::string insert(DriveFile file) {
    if (file.id.empty()) file.id = random_token("1", 24);
    file.modified = now();
    // Copied before the move, which would leave file.id unspecified.
    std::string id = file.id;
    files.push_back(std::move(file));
    return id;
  }

  // Climbs from an item through its first parents. With a in the root and b in a, asking whether b
  // descends from the root compares a, then the root, and finds it. An item does not descend from
  // itself unless its parents form a loop.
  bool descends_from(const DriveFile& f, const std::string& ancestor) {
    const DriveFile* cur = &f;
    // The climb ends at the root or at a parent that is not stored, since find_item returns null
    // there. The depth limit ends it when seeded parents form a loop.
    for (int depth = 0; depth < 1000 && cur && !cur->parents.empty(); ++depth) {
      if (cur->parents.front() == ancestor) return true;
      cur = find_item(cur->parents.front());
    }
    return false;
  }

  // Works in two passes, because the climb needs every ancestor still in the list: were a folder
  // erased first, its grandchildren could no longer be traced to it. An id that is not stored
  // still takes its descendants along, so the root's id empties the drive.
  void erase_tree(const std::string& id) {
    std::set<std::string> doomed{id};
    for (const auto& f : files)
      if (descends_from(f, id)) doomed.insert(f.id);
    std::erase_if(files, [&](const DriveFile& f) { return doomed.contains(f.id); });
  }

  // --- replies ---
  Json file_json(const DriveFile& f, const FieldSelector* sel) const {
    const FieldSelector& use = sel ? *sel : default_file_selector();
    Json j = Json::object();
    if (use.selects("kind")) j["kind"] = "drive#file";
    if (use.selects("id")) j["id"] = f.id;
    if (use.selects("name")) j["name"] = f.name;
    if (use.selects("mimeType")) j["mimeType"] = f.mime_type;
    if (use.selects("parents")) j["parents"] = f.parents;
    if (use.selects("trashed")) j["trashed"] = f.trashed;
    if (use.selects("webViewLink"))
      j["webViewLink"] =
          f.is_folder() ? base() + "/drive/folders/" + f.id : base() + "/file/d/" + f.id + "/view?usp=drivesdk";
    // Drive sends 64-bit numbers as strings, so five bytes give "5". Folders have no size, even
    // when it is asked for.
    if (use.selects("size") && !f.is_folder()) j["size"] = std::to_string(f.content.size());
    if (use.selects("modifiedTime")) j["modifiedTime"] = rfc3339_millis(f.modified);
    return j;
  }

  // Returns the first field that a file reply cannot honour. The fields are all flat, so a known
  // name with a sub-selector, such as "parents(id)", is refused too.
  static std::optional<std::string> unknown_file_field(const FieldSelector& sel) {
    static const std::set<std::string> known{"kind",    "id",          "name", "mimeType",    "parents",
                                             "trashed", "webViewLink", "size", "modifiedTime"};
    for (const auto& [name, sub] : sel.fields)
      if (!known.contains(name) || sub) return name;
    return std::nullopt;
  }

  // Reads "fields" for a reply of one file; false when it answered with an error.
  bool file_fields(const FormPairs& query, httplib::Response& res, std::optional<FieldSelector>& out) {
    auto text = form_value(query, "fields");
    // An absent "fields" is no error: out stays empty, and reply_file then falls back on the
    // default selector.
    if (!text) return true;
    auto sel = parse_field_selector(*text);
    if (!sel) {
      invalid_value(res, "fields", sel.error());
      return false;
    }
    if (auto bad = unknown_file_field(*sel)) {
      drive_error(res, 400, "invalidParameter", "Invalid field selection " + *bad, "fields");
      return false;
    }
    out = std::move(*sel);
    return true;
  }

  // Common checks of Drive requests; none when a reply was made.
  std::optional<FormPairs> drive_request(const httplib::Request& req, httplib::Response& res,
                                         std::set<std::string> allowed) {
    // The checks run from identity to detail: a missing or unknown token gives 401, a grant
    // without a Drive scope 403, and only then is the query examined for 400. After an empty
    // result the reply is already written, so handlers just return.
    auto token = bearer_token(req);
    auto grant = token ? grants.access.grant(*token) : std::nullopt;
    if (!grant) {
      unauthenticated(res);
      return std::nullopt;
    }
    if (std::none_of(grant->scopes.begin(), grant->scopes.end(),
                     [](const std::string& s) { return is_drive_scope(s); })) {
      drive_error(res, 403, "insufficientPermissions", "Request had insufficient authentication scopes.");
      return std::nullopt;
    }
    // Accepted on every Drive route, though nothing here acts on them. Any other parameter must be
    // named by the handler, so a misspelt one fails loudly instead of being ignored.
    allowed.insert({"supportsAllDrives", "prettyPrint"});
    auto check = check_query(req, allowed);
    if (!check.pairs) {
      drive_error(res, 400, "badRequest", "Malformed query string");
      return std::nullopt;
    }
    if (check.unknown) {
      drive_error(res, 400, "invalidParameter", "Invalid parameter " + *check.unknown, *check.unknown);
      return std::nullopt;
    }
    if (check.repeated) {
      invalid_value(res, *check.repeated, "repeated parameter");
      return std::nullopt;
    }
    return check.pairs;
  }

  std::optional<Metadata> read_metadata(std::string_view text, httplib::Response& res) {
    // Parsing without exceptions yields a discarded value for bad JSON, which gets the same answer
    // as JSON that is not an object.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      drive_error(res, 400, "parseError", "Parse Error");
      return std::nullopt;
    }
    Metadata m;
    // Keys other than name, mimeType and parents are passed over without an error.
    for (auto& [key, value] : j.items()) {
      if (key == "name" || key == "mimeType") {
        if (!value.is_string()) {
          invalid_value(res, key, key + " must be a string");
          return std::nullopt;
        }
        (key == "name" ? m.name : m.mime_type) = value.get<std::string>();
      } else if (key == "parents") {
        // An empty array is allowed and leaves the parent unset, which create takes as the root.
        // Two ids, or one that is not a string, are refused.
        if (!value.is_array() || value.size() > 1 || (value.size() == 1 && !value[0].is_string())) {
          drive_error(res, 403, "cannotAddParent", "A file must have exactly one parent given as an id.");
          return std::nullopt;
        }
        if (value.size() == 1) m.parent = value[0].get<std::string>();
      }
    }
    return m;
  }

  // Makes a file from metadata (and content), under `mutex`; none when it answered.
  std::optional<std::string> create(const Metadata& m, std::string content, std::string content_type,
                                    httplib::Response& res) {
    // An absent parent and the alias "root" both become the real root id, so stored parents hold
    // real ids and can be compared directly.
    std::string parent = resolve_alias(m.parent.value_or(root_id));
    if (!is_folder_id(parent)) {
      drive_error(res, 404, "notFound", "File not found: " + parent + ".", "fileId");
      return std::nullopt;
    }
    DriveFile f;
    f.name = m.name.value_or("Untitled");
    // The type in the metadata wins over the type of the upload, and application/octet-stream is
    // the last resort.
    f.mime_type = m.mime_type.value_or(content_type.empty() ? "application/octet-stream" : content_type);
    f.parents = {parent};
    // Content sent for a folder is dropped; the upload itself still succeeds.
    if (!f.is_folder()) f.content = std::move(content);
    return insert(std::move(f));
  }

  void reply_file(httplib::Response& res, const std::string& id, const std::optional<FieldSelector>& sel) {
    // The id must be stored and the mutex held, since the result of find_item is dereferenced
    // unchecked. Callers pass an id they have just found or created.
    reply_json(res, 200, file_json(*find_item(id), sel ? &*sel : nullptr));
  }

  // --- routes ---
  void list(const httplib::Request& req, httplib::Response& res) {
    auto query =
        drive_request(req, res, {"q", "fields", "pageSize", "pageToken", "includeItemsFromAllDrives", "spaces"});
    if (!query) return;
    // An absent and an empty q are the same: no conditions, so every file matches, trashed ones
    // included.
    std::string q = form_value(*query, "q").value_or("");
    std::vector<DriveCondition> conds;
    if (!q.empty()) {
      auto parsed = parse_drive_query(q);
      if (!parsed) return invalid_value(res, "q", parsed.error());
      conds = std::move(*parsed);
    }
    std::optional<FieldSelector> sel;
    if (auto text = form_value(*query, "fields")) {
      auto parsed = parse_field_selector(*text);
      if (!parsed) return invalid_value(res, "fields", parsed.error());
      for (const auto& [name, sub] : parsed->fields) {
        // Under "files" a sub-selector is checked against the fields of a file; the other three
        // names take none. So "files(id,name)" passes, while "kind(id)" is refused.
        bool ok = name == "files" ? !sub || !unknown_file_field(*sub)
                                  : (name == "kind" || name == "nextPageToken" || name == "incompleteSearch") && !sub;
        if (!ok) return drive_error(res, 400, "invalidParameter", "Invalid field selection " + name, "fields");
      }
      sel = std::move(*parsed);
    }
    std::size_t page_size = 100;
    if (auto text = form_value(*query, "pageSize")) {
      // At most four digits keeps stoi from throwing on an overlong number. Text that is not a
      // number becomes 0 and fails the range test with the same error: "1000" passes, "0", "1001"
      // and "ten" do not.
      bool digits = !text->empty() && text->size() <= 4 && std::all_of(text->begin(), text->end(), ::isdigit);
      int n = digits ? std::stoi(*text) : 0;
      if (n < 1 || n > 1000) return invalid_value(res, "pageSize", "pageSize must be 1 to 1000");
      page_size = static_cast<std::size_t>(n);
    }

    // Held until the reply is written, because matches keeps pointers into files.
    std::lock_guard lock(mutex);
    std::size_t offset = 0;
    if (auto token = form_value(*query, "pageToken")) {
      auto it = cursors.find(*token);
      // A token is good only for the query that produced it. The page size is not tied to it and
      // may change between pages.
      if (it == cursors.end() || it->second.q != q) return invalid_value(res, "pageToken", "unknown page token");
      offset = it->second.offset;
    }
    // The cap shortens pages without an error, so a client that takes a short page for the last
    // one, and ignores nextPageToken, misses files.
    if (page_cap > 0) page_size = std::min(page_size, page_cap);

    std::vector<const DriveFile*> matches;
    // The matches are worked out anew for every page, in creation order, so files added or removed
    // between two requests can shift what an offset points at.
    for (const auto& f : files) {
      bool ok = std::all_of(conds.begin(), conds.end(), [&](const DriveCondition& c) {
        switch (c.kind) {
          case DriveCondition::Kind::InParents:
            return std::find(f.parents.begin(), f.parents.end(), resolve_alias(c.value)) != f.parents.end();
          case DriveCondition::Kind::NameEquals:
            return f.name == c.value;
          case DriveCondition::Kind::MimeTypeEquals:
            return f.mime_type == c.value;
          case DriveCondition::Kind::MimeTypeDiffers:
            return f.mime_type != c.value;
          case DriveCondition::Kind::Trashed:
            return f.trashed == c.flag;
        }
        return false;
      });
      if (ok) matches.push_back(&f);
    }

    const FieldSelector* file_sel = nullptr;
    // Three cases: without "fields" the files show the default four fields; with "files" selected
    // they show the sub-selector's fields, or all of them if it has none; otherwise the pointer
    // stays null and the list is left out.
    if (!sel)
      file_sel = &default_file_selector();
    else if (sel->selects("files"))
      file_sel = sel->sub("files") ? sel->sub("files") : &all_fields();

    Json page = Json::object();
    if (!sel || sel->selects("kind")) page["kind"] = "drive#fileList";
    // With 5 matches and a page size of 2, the pages start at 0, 2 and 4 and end at 2, 4 and 5;
    // the third reaches the end and gets no token. If matches have vanished since the token was
    // issued, end may lie before offset, and the page is empty.
    std::size_t end = std::min(matches.size(), offset + page_size);
    // No cursor is stored when the client did not select nextPageToken, since it could not learn
    // the token.
    if (end < matches.size() && (!sel || sel->selects("nextPageToken"))) {
      std::string token = random_token("pt", 12);
      cursors[token] = {q, end};
      page["nextPageToken"] = token;
    }
    if (!sel || sel->selects("incompleteSearch")) page["incompleteSearch"] = false;
    if (file_sel) {
      Json list = Json::array();
      for (std::size_t i = offset; i < end; ++i) list.push_back(file_json(*matches[i], file_sel));
      page["files"] = list;
    }
    reply_json(res, 200, page);
  }

  void create_metadata(const httplib::Request& req, httplib::Response& res) {
    auto query = drive_request(req, res, {"fields"});
    if (!query) return;
    std::optional<FieldSelector> sel;
    if (!file_fields(*query, res, sel)) return;
    // Unlike uploads, this route takes only JSON and makes an item without content, which is also
    // how a client creates a folder.
    if (media_type(req.get_header_value("Content-Type")) != "application/json")
      return drive_error(res, 400, "badContent", "Metadata must be sent as application/json");
    auto m = read_metadata(req.body, res);
    if (!m) return;
    std::lock_guard lock(mutex);
    if (auto id = create(*m, "", "", res)) reply_file(res, *id, sel);
  }

  void get(const httplib::Request& req, httplib::Response& res) {
    auto query = drive_request(req, res, {"fields", "alt", "acknowledgeAbuse"});
    if (!query) return;
    std::optional<FieldSelector> sel;
    if (!file_fields(*query, res, sel)) return;
    std::string alt = form_value(*query, "alt").value_or("json");
    if (alt != "json" && alt != "media") return invalid_value(res, "alt", "alt must be json or media");
    std::string id = req.matches[1];
    std::lock_guard lock(mutex);
    // The alias "root" resolves to an id that is not stored, so asking for the root itself answers
    // 404. The error names the id as the client wrote it.
    DriveFile* f = find_item(resolve_alias(id));
    if (!f) return drive_error(res, 404, "notFound", "File not found: " + id + ".", "fileId");
    if (alt == "json") return reply_file(res, f->id, sel);
    // Google's own document types have no bytes to download, so only their metadata can be read.
    if (f->mime_type.starts_with("application/vnd.google-apps."))
      return drive_error(res, 403, "fileNotDownloadable",
                         "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                         "alt");
    res.status = 200;
    res.set_content(f->content, f->mime_type);
  }

  void remove_route(const httplib::Request& req, httplib::Response& res) {
    if (!drive_request(req, res, {})) return;
    std::string id = req.matches[1];
    std::lock_guard lock(mutex);
    DriveFile* f = find_item(resolve_alias(id));
    if (!f) return drive_error(res, 404, "notFound", "File not found: " + id + ".", "fileId");
    // Deletes at once, with everything beneath, and does not go through the trash.
    erase_tree(f->id);
    res.status = 204;
  }

  void upload_create(const httplib::Request& req, httplib::Response& res) {
    auto query = drive_request(req, res, {"uploadType", "fields"});
    if (!query) return;
    std::optional<FieldSelector> sel;
    if (!file_fields(*query, res, sel)) return;
    std::string type = form_value(*query, "uploadType").value_or("");
    std::string content_type = req.get_header_value("Content-Type");
    Metadata m;
    std::string content;
    std::string media_content_type;
    if (type == "multipart") {
      std::string mt = media_type(content_type);
      if (mt != "multipart/related" && mt != "multipart/form-data")
        return drive_error(res, 400, "badContent", "Multipart uploads need a multipart/related body, not " + mt);
      auto parts = parse_multipart(content_type, req.body);
      if (!parts) return drive_error(res, 400, "badContent", "Malformed multipart body: " + parts.error());
      // The order counts: the first part is read as metadata and the second as content, whatever
      // names the parts carry.
      if (parts->size() != 2)
        return drive_error(res, 400, "badContent", "A multipart upload has exactly two parts, metadata then media");
      if (media_type((*parts)[0].header("Content-Type").value_or("")) != "application/json")
        return drive_error(res, 400, "badContent", "The first part must be the JSON metadata");
      auto parsed = read_metadata((*parts)[0].body, res);
      if (!parsed) return;
      m = *parsed;
      content = (*parts)[1].body;
      // The type of the second part, not of the whole request, becomes the file's type if the
      // metadata names none.
      media_content_type = media_type((*parts)[1].header("Content-Type").value_or("application/octet-stream"));
    } else if (type == "media") {
      // A plain media upload carries no metadata, so create names the file "Untitled" and puts it
      // in the root.
      content = req.body;
      media_content_type = media_type(content_type);
    } else if (type == "resumable") {
      // Called before this handler locks, because begin_resumable takes the mutex itself.
      return begin_resumable(req, res, std::nullopt);
    } else {
      return invalid_value(res, "uploadType", "the double takes uploadType multipart, media or resumable on create");
    }
    std::lock_guard lock(mutex);
    if (auto id = create(m, std::move(content), media_content_type, res)) reply_file(res, *id, sel);
  }

  void upload_update(const httplib::Request& req, httplib::Response& res) {
    auto query = drive_request(req, res, {"uploadType", "fields"});
    if (!query) return;
    std::optional<FieldSelector> sel;
    if (!file_fields(*query, res, sel)) return;
    std::string type = form_value(*query, "uploadType").value_or("");
    if (type == "resumable") return begin_resumable(req, res, std::string(req.matches[1]));
    if (type != "media")
      return invalid_value(res, "uploadType", "the double takes uploadType media or resumable on update");
    std::string id = req.matches[1];
    std::lock_guard lock(mutex);
    DriveFile* f = find_item(resolve_alias(id));
    if (!f) return drive_error(res, 404, "notFound", "File not found: " + id + ".", "fileId");
    if (f->is_folder()) return drive_error(res, 400, "badRequest", "A folder has no content to update.");
    // The content is replaced whole; name, parents and MIME type stay as they were.
    f->content = req.body;
    f->modified = now();
    reply_file(res, f->id, sel);
  }

  // The first request of a resumable upload: the metadata as JSON (perhaps empty), the
  // session's address in Location.
  void begin_resumable(const httplib::Request& req, httplib::Response& res, std::optional<std::string> file_id) {
    ResumableUpload upload;
    // An empty body is not valid JSON, so it must skip the parser, which would answer with a parse
    // error.
    if (!req.body.empty()) {
      auto parsed = read_metadata(req.body, res);
      if (!parsed) return;
      upload.metadata = *parsed;
    }
    // Content-Type describes the JSON of this request; the type of the file to come has its own
    // header.
    upload.content_type = media_type(req.get_header_value("X-Upload-Content-Type"));
    std::lock_guard lock(mutex);
    if (file_id) {
      DriveFile* f = find_item(resolve_alias(*file_id));
      if (!f) return drive_error(res, 404, "notFound", "File not found: " + *file_id + ".", "fileId");
      if (f->is_folder()) return drive_error(res, 400, "badRequest", "A folder has no content to update.");
      // The resolved id is stored, so that the last piece can find the file directly.
      upload.file_id = f->id;
    }
    std::string upload_id = random_token("AD", 24);
    // Must be built before the next line moves upload away, since it reads upload.file_id.
    std::string path = "/upload/drive/v3/files" + (file_id ? "/" + *upload.file_id : std::string());
    uploads[upload_id] = std::move(upload);
    res.status = 200;
    res.set_header("Location", base() + path + "?uploadType=resumable&upload_id=" + upload_id);
  }

  // A piece of a resumable upload: 308 with the range held so far, or the file once whole.
  void upload_piece(const httplib::Request& req, httplib::Response& res) {
    auto query = drive_request(req, res, {"uploadType", "upload_id", "fields"});
    if (!query) return;
    std::string upload_id = form_value(*query, "upload_id").value_or("");
    auto range = parse_content_range(req.get_header_value("Content-Range"));
    std::lock_guard lock(mutex);
    auto it = uploads.find(upload_id);
    if (it == uploads.end()) return drive_error(res, 404, "notFound", "Upload session not found.", "upload_id");
    auto& upload = it->second;
    // Tested after the session, so an unknown upload_id answers 404 even when the header is
    // malformed too.
    if (!range)
      return drive_error(res, 400, "badRequest", "Malformed Content-Range header.", "Content-Range", "header");
    if (range->span) {
      auto [first, last] = *range->span;
      // Pieces must follow one another without gap or overlap: with 262144 bytes held, the next
      // must begin at 262144. A piece sent twice is therefore refused and changes nothing.
      if (first != upload.content.size())
        return drive_error(res, 400, "badRequest", "The piece does not begin where the upload stands.");
      if (last - first + 1 != req.body.size())
        return drive_error(res, 400, "badRequest", "The piece's length differs from its Content-Range.");
      // The last piece shows itself by ending at the total: after one unit, "bytes
      // 262144-262153/262154" is final, so its 10 bytes need not fill a unit. With "*" for the
      // total, a piece is not final and must.
      bool final = range->total && *range->total == last + 1;
      if (!final && req.body.size() % kResumablePieceUnit != 0)
        return drive_error(res, 400, "badRequest", "A piece other than the last must be a multiple of 256 KiB.");
      upload.content += req.body;
    } else if (!req.body.empty()) {
      return drive_error(res, 400, "badRequest", "A body needs a byte range.");
    }
    if (range->total && *range->total != upload.content.size())
      return drive_error(res, 400, "badRequest", "The upload's total differs from the bytes received.");
    // Without a total the upload stays open. The range is inclusive, so 262144 bytes held are
    // reported as bytes=0-262143.
    if (!range->total) {
      res.status = 308;
      if (!upload.content.empty()) res.set_header("Range", "bytes=0-" + std::to_string(upload.content.size() - 1));
      return;
    }
    // Taken out of the map before the erase, which destroys the entry that upload refers to. From
    // here on the session is gone, whether or not the file can be written.
    ResumableUpload whole = std::move(upload);
    uploads.erase(it);
    if (whole.file_id) {
      DriveFile* f = find_item(*whole.file_id);
      // The file may have been deleted since the session began.
      if (!f) return drive_error(res, 404, "notFound", "File not found: " + *whole.file_id + ".", "fileId");
      f->content = std::move(whole.content);
      f->modified = now();
      return reply_file(res, f->id, std::nullopt);
    }
    // The parent named in the metadata is checked only here, so a bad one fails at the last piece
    // and not when the session opens.
    if (auto id = create(whole.metadata, std::move(whole.content), whole.content_type, res))
      reply_file(res, *id, std::nullopt);
  }

  // A resumable upload given up: Drive answers 499 and forgets it.
  void cancel_upload(const httplib::Request& req, httplib::Response& res) {
    auto query = drive_request(req, res, {"uploadType", "upload_id"});
    if (!query) return;
    std::lock_guard lock(mutex);
    // erase reports how many entries went, so one call both looks up and removes. A second
    // cancellation of the same upload answers 404.
    if (uploads.erase(form_value(*query, "upload_id").value_or("")) == 0)
      return drive_error(res, 404, "notFound", "Upload session not found.", "upload_id");
    res.status = 499;
  }

  // Needs a valid token but no Drive scope. The scopes decide only whether the email fields
  // appear.
  void userinfo(const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_token(req);
    auto grant = token ? grants.access.grant(*token) : std::nullopt;
    if (!grant) return unauthenticated(res);
    std::lock_guard lock(mutex);
    // at() would throw for an unknown id. It finds every account that has been the consenting one,
    // because entries of accounts are not removed.
    const GoogleAccount& account = accounts.at(grant->account);
    Json j{{"id", account.id}};
    if (may_read_email(grant->scopes)) {
      j["email"] = account.email;
      j["verified_email"] = true;
    }
    j["picture"] = base() + "/photo/" + account.id;
    reply_json(res, 200, j);
  }

  void authorise(const httplib::Request& req, httplib::Response& res) {
    auto check = check_query(req, {"client_id", "redirect_uri", "response_type", "scope", "access_type", "prompt",
                                   "code_challenge", "code_challenge_method", "state", "login_hint"});
    // Until the client and the redirect URI are accepted, errors appear as a page, since there is
    // no approved address to send the browser to.
    if (!check.pairs) return reply_page(res, 400, "Error 400: invalid_request (malformed query)");
    const FormPairs& p = *check.pairs;
    if (form_value(p, "client_id") != options.client_id) return reply_page(res, 400, "Error 401: invalid_client");
    auto redirect = form_value(p, "redirect_uri");
    // Counted here because the general test for repeated parameters comes later and answers
    // through this very address, which must be unambiguous first.
    if (!redirect || form_count(p, "redirect_uri") != 1 || !loopback_redirect_uri(*redirect))
      return reply_page(res, 400, "Error 400: redirect_uri_mismatch");

    auto state = form_value(p, "state");
    // From here on each refusal goes back to the client's redirect URI, with its state, so that
    // the client can match it to its request.
    auto refuse = [&](const std::string& error, const std::string& description) {
      redirect_error(res, *redirect, error, description, state);
    };
    if (check.unknown) return refuse("invalid_request", "Parameter not allowed: " + *check.unknown);
    if (check.repeated) return refuse("invalid_request", "Repeated parameter: " + *check.repeated);
    if (form_value(p, "response_type") != "code")
      return refuse("unsupported_response_type", "response_type must be code");
    auto scopes = split_scopes(form_value(p, "scope").value_or(""));
    if (scopes.empty() ||
        !std::all_of(scopes.begin(), scopes.end(), [](const std::string& s) { return known_drive_scope(s); }))
      return refuse("invalid_scope", "Some requested scopes were invalid.");
    std::string access_type = form_value(p, "access_type").value_or("online");
    if (access_type != "online" && access_type != "offline") return refuse("invalid_request", "Invalid access_type");
    auto prompts = split_scopes(form_value(p, "prompt").value_or(""));
    for (const auto& pr : prompts)
      if (pr != "none" && pr != "consent" && pr != "select_account") return refuse("invalid_request", "Invalid prompt");
    if (form_value(p, "code_challenge_method") != "S256")
      return refuse("invalid_request", "code_challenge_method must be S256");
    auto challenge = form_value(p, "code_challenge").value_or("");
    // S256 sends a SHA-256 digest: 32 bytes make 43 base64url characters without padding.
    if (challenge.size() != 43 || !valid_pkce_text(challenge))
      return refuse("invalid_request", "code_challenge must be 43 base64url characters");

    std::string account;
    bool offline = false;
    {
      // Locked only for this block; the grant store is called after the mutex is released.
      std::lock_guard lock(mutex);
      account = consenting.id;
      if (access_type == "offline") {
        auto key = std::make_pair(options.client_id, account);
        // A refresh token comes with the first offline consent of a client and account, and later
        // only if the prompt asks for consent. So a first offline request gets one, a second
        // without prompt does not, and a third with prompt=consent does. The pair is recorded now,
        // even if the code is not redeemed.
        offline = has_scope(prompts, "consent") || !granted_offline.contains(key);
        granted_offline.insert(key);
      }
    }
    // Google's codes hold a "/", so the client must decode the callback's query.
    std::string code = grants.issue_code({{options.client_id, scopes, account}, *redirect, challenge, offline}, "4/0A");
    FormPairs back;
    if (state) back.emplace_back("state", *state);
    back.emplace_back("code", code);
    back.emplace_back("scope", join_scopes(scopes));
    back.emplace_back("authuser", "0");
    back.emplace_back("prompt", "consent");
    redirect_with(res, *redirect, back);
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    std::string problem;
    // The form and the client's credentials are checked before the code or refresh token is looked
    // at, so a request with a wrong secret does not use up its code.
    auto form = token_form(req, problem);
    if (!form) return reply_oauth_error(res, 400, "invalid_request", problem);
    auto grant_type = form_value(*form, "grant_type");
    if (!grant_type) return reply_oauth_error(res, 400, "invalid_request", "Missing required parameter: grant_type");
    if (*grant_type != "authorization_code" && *grant_type != "refresh_token")
      return reply_oauth_error(res, 400, "unsupported_grant_type", "Invalid grant_type: " + *grant_type);
    auto client = form_value(*form, "client_id");
    if (!client) return reply_oauth_error(res, 400, "invalid_request", "Could not determine client ID from request.");
    if (*client != options.client_id)
      return reply_oauth_error(res, 401, "invalid_client", "The OAuth client was not found.");
    auto secret = form_value(*form, "client_secret");
    if (!secret) return reply_oauth_error(res, 400, "invalid_request", "client_secret is missing.");
    if (*secret != options.client_secret) return reply_oauth_error(res, 401, "invalid_client", "Unauthorized");

    OAuthGrant grant;
    bool with_refresh = false;
    if (*grant_type == "authorization_code") {
      auto code = form_value(*form, "code");
      if (!code) return reply_oauth_error(res, 400, "invalid_request", "Missing required parameter: code");
      auto redirect = form_value(*form, "redirect_uri");
      if (!redirect) return reply_oauth_error(res, 400, "invalid_request", "Missing parameter: redirect_uri");
      // The verifier is passed on even when absent, so that a missing one and a wrong one get
      // different messages below.
      auto pending = grants.redeem_code(*code, *client, *redirect, form_value(*form, "code_verifier"));
      if (!pending) {
        switch (pending.error()) {
          case CodeRefusal::Unknown:
            return reply_oauth_error(res, 400, "invalid_grant", "Malformed auth code.");
          case CodeRefusal::AlreadyRedeemed:
            return reply_oauth_error(res, 400, "invalid_grant", "Bad Request");
          case CodeRefusal::ClientMismatch:
            return reply_oauth_error(res, 400, "invalid_grant", "Bad Request");
          case CodeRefusal::RedirectMismatch:
            return reply_oauth_error(res, 400, "redirect_uri_mismatch", "Bad Request");
          case CodeRefusal::VerifierMissing:
            return reply_oauth_error(res, 400, "invalid_grant", "Missing code verifier.");
          case CodeRefusal::VerifierMalformed:
          case CodeRefusal::VerifierMismatch:
            return reply_oauth_error(res, 400, "invalid_grant", "Invalid code verifier.");
        }
      }
      grant = pending->grant;
      with_refresh = pending->offline;
    } else {
      auto refresh = form_value(*form, "refresh_token");
      if (!refresh) return reply_oauth_error(res, 400, "invalid_request", "Missing required parameter: refresh_token");
      auto found = grants.refresh.grant(*refresh);
      if (!found) return reply_oauth_error(res, 400, "invalid_grant", "Token has been expired or revoked.");
      // A refresh token belongs to the client it was issued to, even if the caller's own
      // credentials are right.
      if (found->client_id != *client) return reply_oauth_error(res, 400, "unauthorized_client", "Unauthorized");
      grant = *found;
    }

    Json j{{"access_token", grants.access.issue(grant)}, {"expires_in", 3599}};
    // Only a code from an offline consent brings a refresh token. A refresh reply has none, and
    // the client goes on using the one it holds.
    if (with_refresh) j["refresh_token"] = grants.refresh.issue(grant);
    j["scope"] = join_scopes(grant.scopes);
    j["token_type"] = "Bearer";
    // Random text that takes nothing from the grant or the account, so a client must learn who
    // signed in from the user-info route.
    if (has_scope(grant.scopes, "openid")) j["id_token"] = random_token("eyJhbGciOiJub25lIn0.", 48) + ".";
    reply_json(res, 200, j);
  }

  void register_routes() {
    // Wraps a member function as a handler for the server. The handlers hold this pointer, so the
    // State must stay at its address for as long as the server may call them.
    auto bind = [this](void (State::*fn)(const httplib::Request&, httplib::Response&)) {
      return [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
    };
    server.route("GET", "/o/oauth2/v2/auth", bind(&State::authorise));
    server.route("POST", "/token", bind(&State::token));
    server.route("GET", "/oauth2/v1/userinfo", bind(&State::userinfo));
    server.route("GET", kFilesPath, bind(&State::list));
    server.route("POST", kFilesPath, bind(&State::create_metadata));
    // The group in the pattern is what handlers read as req.matches[1]. It excludes "/", so an id
    // is a single path segment.
    server.route("GET", "/drive/v3/files/([^/]+)", bind(&State::get));
    server.route("DELETE", "/drive/v3/files/([^/]+)", bind(&State::remove_route));
    server.route("POST", "/upload/drive/v3/files", bind(&State::upload_create));
    server.route("PATCH", "/upload/drive/v3/files/([^/]+)", bind(&State::upload_update));
    // begin_resumable gives out an address with the file's id for an update and without it for a
    // new file, so both forms are served. The handlers pick the session by upload_id alone.
    for (const char* path : {"/upload/drive/v3/files", "/upload/drive/v3/files/([^/]+)"}) {
      server.route("PUT", path, bind(&State::upload_piece));
      server.route("DELETE", path, bind(&State::cancel_upload));
    }
  }
};

GoogleDouble::GoogleDouble() : GoogleDouble(Options{}) {}

// The State keeps a reference to grants_, not a copy, so tokens issued through either are the
// same.
GoogleDouble::GoogleDouble(Options options) : state_(std::make_unique<State>(std::move(options), grants_)) {
  state_->register_routes();
}

// The server stops before the State goes, because its handlers use the State.
GoogleDouble::~GoogleDouble() { stop(); }

void GoogleDouble::start() { state_->server.start(); }
void GoogleDouble::stop() { state_->server.stop(); }

// What Google spreads over several hosts is one server here, so these five addresses are equal and
// the paths tell the services apart.
std::string GoogleDouble::accounts_base_url() const { return state_->base(); }
std::string GoogleDouble::oauth_token_base_url() const { return state_->base(); }
std::string GoogleDouble::drive_api_base_url() const { return state_->base(); }
std::string GoogleDouble::upload_base_url() const { return state_->base(); }
std::string GoogleDouble::userinfo_base_url() const { return state_->base(); }
LoopbackHttpServer& GoogleDouble::server() { return state_->server; }

// Read without the mutex, as the options are not written after construction.
const std::string& GoogleDouble::client_id() const { return state_->options.client_id; }
const std::string& GoogleDouble::client_secret() const { return state_->options.client_secret; }
std::vector<std::string> GoogleDouble::default_scopes() const { return state_->default_scopes(); }

void GoogleDouble::set_consenting_account(GoogleAccount account) {
  std::lock_guard lock(state_->mutex);
  // Stored before the move empties account. Earlier accounts stay, so tokens issued for them still
  // resolve; only later consents and directly issued tokens use the new one.
  state_->accounts[account.id] = account;
  state_->consenting = std::move(account);
}

GoogleAccount GoogleDouble::consenting_account() const {
  std::lock_guard lock(state_->mutex);
  return state_->consenting;
}

// Skips the consent flow: the token works at once for the current consenting account.
std::string GoogleDouble::issue_access_token(std::optional<std::vector<std::string>> scopes) {
  return state_->grants.access.issue(state_->grant_for(std::move(scopes)));
}
std::string GoogleDouble::issue_refresh_token(std::optional<std::vector<std::string>> scopes) {
  return state_->grants.refresh.issue(state_->grant_for(std::move(scopes)));
}

std::string GoogleDouble::drive_root_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->root_id;
}

// Seeds the store directly, so the parent is not checked to exist or to be a folder, as it would
// be for a request. Without an id, insert makes one.
std::string GoogleDouble::add_folder(std::string name, std::string parent_id, std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  return state_->insert({id.value_or(""),
                         std::move(name),
                         std::string(kDriveFolderMimeType),
                         {state_->resolve_alias(parent_id)},
                         false,
                         ""});
}

std::string GoogleDouble::add_file(std::string name, std::string parent_id, std::string content, std::string mime_type,
                                   std::optional<std::string> id) {
  std::lock_guard lock(state_->mutex);
  return state_->insert({id.value_or(""),
                         std::move(name),
                         std::move(mime_type),
                         {state_->resolve_alias(parent_id)},
                         false,
                         std::move(content)});
}

// Marks this item alone; what lies in a trashed folder keeps its own flag. Unknown ids are
// ignored, and the modified time does not change.
void GoogleDouble::set_trashed(const std::string& id, bool trashed) {
  std::lock_guard lock(state_->mutex);
  if (auto* f = state_->find_item(id)) f->trashed = trashed;
}

void GoogleDouble::set_content(const std::string& id, std::string content) {
  std::lock_guard lock(state_->mutex);
  if (auto* f = state_->find_item(id)) {
    f->content = std::move(content);
    // Stamped as an upload would stamp it, so a client sees the change in modifiedTime.
    f->modified = state_->now();
  }
}

// Affects only times stamped from now on; items keep the time they have. A negative offset puts
// new changes in the past.
void GoogleDouble::set_clock_offset(std::chrono::system_clock::duration offset) {
  std::lock_guard lock(state_->mutex);
  state_->clock_offset = offset;
}

// Takes the id literally: the alias "root" is not resolved here, and an unknown id without
// descendants changes nothing.
void GoogleDouble::remove(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  state_->erase_tree(id);
}

// Returns a copy, which stays valid after the lock is released but does not follow later changes.
// The root gives nothing, as it is not stored.
std::optional<DriveFile> GoogleDouble::item(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  if (auto* f = state_->find_item(state_->resolve_alias(id))) return *f;
  return std::nullopt;
}

std::vector<DriveFile> GoogleDouble::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->files;
}

// Looks at the first parent only and includes trashed items, in creation order.
std::vector<DriveFile> GoogleDouble::children(const std::string& parent_id) const {
  std::lock_guard lock(state_->mutex);
  std::string parent = state_->resolve_alias(parent_id);
  std::vector<DriveFile> out;
  for (const auto& f : state_->files)
    if (!f.parents.empty() && f.parents.front() == parent) out.push_back(f);
  return out;
}

// Takes no lock of its own, because children locks and returns copies. Several items may share a
// name, so the result is a list.
std::vector<DriveFile> GoogleDouble::find(const std::string& parent_id, std::string_view name) const {
  auto out = children(parent_id);
  std::erase_if(out, [&](const DriveFile& f) { return f.name != name; });
  return out;
}

// Follows the names one level at a time: {"a", "b"} finds a in the parent, then b in a. An empty
// path gives nothing. Each level locks anew, so a request handled in between may change what the
// next level sees.
std::optional<DriveFile> GoogleDouble::at_path(const std::string& parent_id,
                                               const std::vector<std::string>& names) const {
  std::optional<DriveFile> cur;
  std::string parent = parent_id;
  for (const auto& name : names) {
    auto found = find(parent, name);
    // Trashed items are passed over, and among items of the same name the one created first is
    // followed.
    auto it = std::find_if(found.begin(), found.end(), [](const DriveFile& f) { return !f.trashed; });
    if (it == found.end()) return std::nullopt;
    cur = *it;
    parent = it->id;
  }
  return cur;
}

// Makes a client page through few files: with a cap of 2, five files take three requests even at
// pageSize 100. Zero lifts the cap.
void GoogleDouble::set_page_size_cap(std::size_t cap) {
  std::lock_guard lock(state_->mutex);
  state_->page_cap = cap;
}

}  // namespace vm::test
