/*
 * Plays Microsoft's sign-in, Graph file store and download host on three local HTTP servers that
 * share one in-memory State. register_routes sends each request to a State handler, which checks
 * the caller first and then reads or changes the store under `mutex`. A sign-in runs from
 * authorise, which issues a code, to token, which redeems it for the access token that
 * graph_request demands; upload and download addresses work by the random token in their path
 * instead. Items lie in one flat list linked by parent id, and paths are resolved by walking names
 * down from the App Folder. The public methods at the end seed, inspect and tune the same State,
 * so tests and HTTP clients see the same items.
 */
#include "doubles/microsoft/microsoft_double.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "doubles/common/json_reply.h"
#include "doubles/common/oauth_grants.h"

namespace vm::test {
namespace {

// approot cuts this many characters off the raw path to reach the item address, so the text must
// stay in step with the route pattern in register_routes.
constexpr std::string_view kAppRootPath = "/v1.0/me/drive/special/approot";
constexpr std::string_view kTokenSuffix = "/oauth2/v2.0/token";
// Ends in a slash because the session token is appended directly; the result must match the upload
// route, which captures the token as one path segment.
constexpr std::string_view kGraphUploadPath = "/v1.0/upload/sessions/";
// 327680 bytes. upload_fragment refuses a fragment that is not a multiple of this, unless it is
// the last one.
constexpr std::size_t kGraphFragmentUnit = 320 * 1024;

// Sign-in scopes, as opposed to Graph permissions. known_graph_scope accepts them only in this
// bare form, and a refresh may name them without the grant being checked for them.
const std::set<std::string> kOidcScopes{"openid", "profile", "email", "offline_access"};

// Accepts a bare scope from either list, or a Graph permission qualified by an https address, of
// which only the text after the last slash is compared. An address ending in "/Files.Read" passes,
// while one ending in "/openid" does not, since the sign-in scopes are not looked up in that form.
bool known_graph_scope(const std::string& scope) {
  static const std::set<std::string> graph{"Files.Read", "Files.ReadWrite", "Files.ReadWrite.AppFolder",
                                           "Files.ReadWrite.All", "User.Read"};
  if (kOidcScopes.contains(scope) || graph.contains(scope)) return true;
  auto slash = scope.rfind('/');
  return scope.starts_with("https://") && slash != std::string::npos && graph.contains(scope.substr(slash + 1));
}

bool has_files_scope(const std::vector<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [](const std::string& s) {
    return std::string_view(s).ends_with("Files.ReadWrite.AppFolder") ||
           std::string_view(s).ends_with("Files.ReadWrite") || std::string_view(s).ends_with("Files.ReadWrite.All");
  });
}

// Returns void, as reply_json's result is not used, so that a handler can write `return
// graph_error(...)` to reply and leave in one statement. The request id is random, so replies
// should not be compared as whole texts.
void graph_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  reply_json(res, status,
             Json{{"error",
                   {{"code", code},
                    {"message", message},
                    {"innerError", {{"date", "2025-01-01T00:00:00"}, {"request-id", random_token("", 12)}}}}}});
}

// The number appears twice in the reply: 70000 gives a description starting "AADSTS70000: " and
// error_codes [70000]. Clients may read either, so both come from the one argument.
void identity_error(httplib::Response& res, int status, const std::string& error, int code, const std::string& text) {
  reply_json(res, status,
             Json{{"error", error},
                  {"error_description", "AADSTS" + std::to_string(code) + ": " + text},
                  {"error_codes", Json::array({code})},
                  {"timestamp", "2025-01-01 00:00:00Z"},
                  {"trace_id", random_token("", 12)},
                  {"correlation_id", random_token("", 12)}});
}

// Nodes form a tree only through `parent`, which holds the id of the containing folder. Ids stay
// the same when content is replaced, and every creating path looks for a child of that name first,
// so names are unique within a folder.
struct Node {
  std::string id;
  std::string name;
  bool folder = false;
  std::string content;
  // The empty value also marks the root for path_of and item_json, so no other node may be stored
  // with an empty parent.
  std::string parent;  // empty for the App Folder
  // Graph's lastModifiedDateTime: when the item was made or its content last written.
  std::chrono::system_clock::time_point modified = std::chrono::system_clock::now();
};

// What a Graph address under the App Folder names.
struct GraphAddress {
  std::vector<std::string> segments;  // decoded; empty for the App Folder
  std::string action;                 // "", "content", "children" or "createUploadSession"
};

// An open upload session: the item's path and the bytes taken so far.
struct GraphUploadSession {
  // A path and not a node id, because neither the file nor its missing folders exist until the
  // last fragment has arrived.
  std::vector<std::string> segments;
  std::optional<std::uint64_t> total;  // fixed by the first fragment
  std::string received;
};

// "bytes {from}-{to}/{total}" taken apart; none when malformed.
struct GraphFragmentRange {
  std::uint64_t from = 0, to = 0, total = 0;
};
// Reads "bytes 0-327679/700000" as from 0, to 327679, total 700000; both ends are inclusive. Forms
// with "*" in place of a number are refused. Whether the range fits the total and the body is left
// to upload_fragment.
std::optional<GraphFragmentRange> parse_graph_fragment_range(std::string_view text) {
  if (!text.starts_with("bytes ")) return std::nullopt;
  text.remove_prefix(6);
  auto dash = text.find('-');
  auto slash = text.find('/');
  // With the dash known to come before the slash, the length `slash - dash - 1` below cannot wrap
  // around.
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits; a twentieth could
    // overflow and make stoull throw.
    if (digits.empty() || digits.size() > 19 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
      return std::nullopt;
    return std::stoull(std::string(digits));
  };
  auto from = number(text.substr(0, dash));
  auto to = number(text.substr(dash + 1, slash - dash - 1));
  auto total = number(text.substr(slash + 1));
  if (!from || !to || !total || *to < *from) return std::nullopt;
  return GraphFragmentRange{*from, *to, *total};
}

// Takes what follows the App Folder's address, still percent-encoded. ":/docs/a%20b.txt:/content"
// gives the segments "docs" and "a b.txt" and the action "content". Empty input names the App
// Folder itself. On failure the result is none and `problem` holds the text for the caller's
// reply.
std::optional<GraphAddress> parse_graph_address(std::string_view raw, std::string& problem) {
  GraphAddress out;
  if (raw.empty()) return out;
  if (!raw.starts_with(":/")) {
    problem = "malformed item address";
    return std::nullopt;
  }
  raw.remove_prefix(2);
  // The first unencoded colon ends the path, so a colon within a name must arrive as %3A. For the
  // same reason ":/content" alone is an item called "content" and not an action; a lone colon
  // after the path is allowed and means no action.
  auto colon = raw.find(':');
  std::string_view path = raw.substr(0, colon);
  std::string_view tail = colon == std::string_view::npos ? std::string_view{} : raw.substr(colon);
  if (tail == ":/content")
    out.action = "content";
  else if (tail == ":/children")
    out.action = "children";
  else if (tail == ":/createUploadSession")
    out.action = "createUploadSession";
  else if (!tail.empty() && tail != ":") {
    problem = "unsupported segment after the item path: " + std::string(tail);
    return std::nullopt;
  }
  // The path is split before it is decoded, so an encoded slash cannot pass for a separator; a
  // piece that decodes to something with a slash in it is refused. Empty pieces, as in "a//b" or
  // after a trailing slash, are refused too.
  while (true) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    auto decoded = percent_decode(piece, false);
    if (!decoded || decoded->empty() || decoded->find('/') != std::string::npos) {
      problem = "invalid path segment '" + std::string(piece) + "'";
      return std::nullopt;
    }
    out.segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Splits the plain paths that tests pass in, without any decoding. "" gives no segments, which
// resolve takes as the App Folder, and "a/b" gives "a" and "b". A leading or trailing slash yields
// an empty segment, so paths are written without them.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

// Handlers and the public methods take `mutex` once and then call the store helpers, which expect
// it to be held. The mutex is not recursive, so a helper that locked it again would deadlock.
struct MicrosoftDouble::State {
  Options options;
  LoopbackHttpServer server;
  LoopbackHttpServer download;
  LoopbackHttpServer foreign;
  // Owned outside State, which therefore must not outlive it.
  OAuthGrants& grants;

  mutable std::mutex mutex;
  MicrosoftAccount consenting;
  // Entries are added or updated but never removed, so a token issued for an earlier account can
  // still be looked up in userinfo after the consenting account has changed.
  std::map<std::string, MicrosoftAccount> accounts;  // by sub
  RefreshRotation rotation = RefreshRotation::Rotate;
  // The App Folder must stay first and must never be erased, as resolve and several checks take
  // nodes.front() for it. push_back and erasing can move the elements, so a Node pointer is good
  // only until the next change to the list.
  std::vector<Node> nodes;                                                // creation order; nodes[0] is the App Folder
  // The offset counts into the folder's listing as it stands when the token is used, so items
  // added or removed between two pages shift what follows. Tokens are kept after use and can be
  // sent again.
  std::map<std::string, std::pair<std::string, std::size_t>> skiptokens;  // token -> (folder id, offset)
  std::map<std::string, std::string> downloads;                           // opaque -> item id
  std::size_t page_size = 200;
  NextLinkOrigin next_origin = NextLinkOrigin::Graph;
  bool content_redirect = false;
  std::map<std::string, GraphUploadSession> upload_sessions;  // by the token in their address

  // `consenting` reads options.account from the member, since `o` has already been moved from;
  // this relies on `options` being declared before it.
  State(Options o, OAuthGrants& g) : options(std::move(o)), grants(g), consenting(options.account) {
    accounts[consenting.sub] = consenting;
    nodes.push_back({random_token("APPROOT!", 9), "Vaultmere", true, "", ""});
  }

  // Takes the mutex itself, so it must not be called with it held. No scopes given means the
  // defaults, whereas an empty list is kept as it is and makes a token without any scope.
  OAuthGrant grant_for(std::optional<std::vector<std::string>> scopes) const {
    std::lock_guard lock(mutex);
    return {options.client_id, scopes ? *scopes : MicrosoftDouble::default_scopes(), consenting.sub};
  }

  bool known_tenant(const std::string& tenant) const {
    return tenant == "common" || tenant == "organizations" || tenant == "consumers" ||
           std::find(options.tenants.begin(), options.tenants.end(), tenant) != options.tenants.end();
  }

  // The decoded tenant segment of a login request; none when malformed.
  static std::optional<std::string> tenant_of(const httplib::Request& req) {
    std::string_view path = raw_path(req.target);
    if (path.size() < 2 || path[0] != '/') return std::nullopt;
    // For "/common/oauth2/v2.0/token" the second slash is at 7, so six characters from position 1
    // give "common".
    return percent_decode(path.substr(1, path.find('/', 1) - 1), false);
  }

  // --- store, under `mutex` ---
  std::chrono::system_clock::duration clock_offset{};
  // The offset applies at the moment of writing; times already stored in nodes do not move with
  // it.
  std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now() + clock_offset; }
  // A linear search over the list. The pointer returned is subject to the list's rule: use it
  // before anything is added or erased.
  Node* node(const std::string& id) {
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == id; });
    return it == nodes.end() ? nullptr : &*it;
  }
  // Names are compared exactly, with case. A file can be given as the parent too: it has no
  // children, so the search finds nothing.
  Node* child(const std::string& parent, const std::string& name) {
    auto it =
        std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.parent == parent && n.name == name; });
    return it == nodes.end() ? nullptr : &*it;
  }
  // An empty list returns the App Folder. A path that runs through a file fails like a missing
  // one, because nothing has a file as its parent.
  Node* resolve(const std::vector<std::string>& segments) {
    Node* cur = &nodes.front();
    for (const auto& s : segments) {
      if (!(cur = child(cur->id, s))) return nullptr;
    }
    return cur;
  }
  std::vector<const Node*> children_of(const std::string& id) const {
    std::vector<const Node*> out;
    for (const auto& n : nodes)
      if (n.parent == id) out.push_back(&n);
    return out;
  }
  // Builds the path from the item upwards, putting each ancestor in front: "b" first, then "a/b".
  // The walk stops at the node without a parent, so the App Folder's name is left out and its own
  // path is "".
  std::string path_of(const Node& n) {
    std::string path;
    for (const Node* cur = &n; cur && !cur->parent.empty(); cur = node(cur->parent))
      path = cur->name + (path.empty() ? "" : "/" + path);
    return path;
  }
  GraphItem to_item(const Node& n) { return {n.id, n.name, path_of(n), n.folder, n.content}; }

  // Makes the folders of `segments` that are missing; none when one of them is a file.
  Node* ensure_folders(const std::vector<std::string>& segments) {
    // A null result means nothing was created: a folder made here is new and empty, so everything
    // below it is missing as well, and a file can only be met before the first creation.
    Node* cur = &nodes.front();
    for (const auto& s : segments) {
      Node* next = child(cur->id, s);
      if (!next) {
        std::string parent = cur->id;
        nodes.push_back({random_token("ITEM!", 12), s, true, "", parent, now()});
        // `cur` may dangle after push_back, so the walk goes on from the new last element.
        next = &nodes.back();
      }
      if (!next->folder) return nullptr;
      cur = next;
    }
    return cur;
  }

  // Collects ids until a whole pass adds none, then erases them in one go. With a folder, its
  // subfolder and a file in that, the file is caught even if it stands before the subfolder in the
  // list, one pass later. Callers keep the App Folder's id away from here.
  void erase_tree(const std::string& id) {
    std::set<std::string> doomed{id};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& n : nodes)
        if (doomed.contains(n.parent) && doomed.insert(n.id).second) grew = true;
    }
    std::erase_if(nodes, [&](const Node& n) { return doomed.contains(n.id); });
  }

  // Each call registers a fresh address and leaves earlier ones working. The entry holds the item
  // id, not the bytes, so a download returns the content at that time, or 404 once the item has
  // been deleted.
  std::string download_url(const std::string& id) {
    std::string opaque = random_token("dl", 18);
    downloads[opaque] = id;
    return download.base_url() + "/download/" + opaque;
  }

  // A null `select` means the full item. With a selection, only the chosen properties appear
  // besides the context line. The call can add to `downloads`, so it needs the mutex even though
  // it looks like a plain conversion.
  Json item_json(const Node& n, const std::set<std::string>* select) {
    auto want = [&](const char* key) { return !select || select->contains(key); };
    Json j{{"@odata.context", server.base_url() + "/v1.0/$metadata#items/$entity"}};
    // Left out whenever $select is present, whatever it names, so a client that wants the download
    // address has to ask for the item without a selection.
    if (!n.folder && !select) j["@microsoft.graph.downloadUrl"] = download_url(n.id);
    if (want("createdDateTime")) j["createdDateTime"] = "2025-01-01T00:00:00Z";
    if (want("eTag")) j["eTag"] = "\"{" + n.id + "},1\"";
    if (want("id")) j["id"] = n.id;
    if (want("lastModifiedDateTime")) j["lastModifiedDateTime"] = rfc3339_millis(n.modified);
    if (want("name")) j["name"] = n.name;
    if (want("webUrl")) j["webUrl"] = server.base_url() + "/personal/items/" + n.id;
    if (want("size")) j["size"] = n.folder ? 0 : n.content.size();
    if (want("parentReference") && !n.parent.empty())
      j["parentReference"] = {{"driveType", "personal"}, {"driveId", "d0ub1ed0ub1e"}, {"id", n.parent}};
    // The facets tell the kinds apart: an item has "folder" or "file", never both. The child count
    // covers direct children only.
    if (n.folder && want("folder")) j["folder"] = {{"childCount", children_of(n.id).size()}};
    if (!n.folder && want("file")) j["file"] = {{"mimeType", "application/octet-stream"}};
    if (n.id == nodes.front().id && want("specialFolder")) j["specialFolder"] = {{"name", "approot"}};
    return j;
  }

  // Common checks of Graph requests; none when a reply was made.
  std::optional<FormPairs> graph_request(const httplib::Request& req, httplib::Response& res,
                                         const std::set<std::string>& allowed) {
    // The order of checks decides which error a bad request gets: a missing or revoked token is
    // 401 before its scopes (403) and the query parameters (400) are looked at. An unknown
    // parameter is named in the reply ahead of a repeated one.
    auto token = bearer_token(req);
    auto grant = token ? grants.access.grant(*token) : std::nullopt;
    if (!grant) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"\", error=\"invalid_token\"");
      graph_error(res, 401, "InvalidAuthenticationToken", "Access token has expired or is not yet valid.");
      return std::nullopt;
    }
    if (!has_files_scope(grant->scopes)) {
      graph_error(res, 403, "accessDenied", "Access denied: the token has no Files scope.");
      return std::nullopt;
    }
    auto check = check_query(req, allowed);
    if (!check.pairs || check.unknown || check.repeated) {
      graph_error(res, 400, "invalidRequest",
                  "Unsupported query: " + check.unknown.value_or(check.repeated.value_or("malformed")));
      return std::nullopt;
    }
    return check.pairs;
  }

  // With 450 children and a page size of 200, the offsets 0, 200 and 400 give 200, 200 and 50
  // items, and the last page has no next link. If the folder has shrunk below the offset, the page
  // is empty and also has no link.
  void children_page(const std::string& folder_id, std::size_t offset, httplib::Response& res) {
    auto kids = children_of(folder_id);
    std::size_t end = std::min(kids.size(), offset + page_size);
    Json values = Json::array();
    for (std::size_t i = offset; i < end; ++i) {
      Json j = item_json(*kids[i], nullptr);
      // The context belongs to the page as a whole, so it is taken off the single items.
      j.erase("@odata.context");
      values.push_back(j);
    }
    Json page{{"@odata.context", server.base_url() + "/v1.0/$metadata#Collection(driveItem)"}};
    if (end < kids.size()) {
      std::string token = random_token("st", 12);
      skiptokens[token] = {folder_id, end};
      // The foreign server answers the same path from the same State, so a link to it leads to a
      // real page; only its origin differs from that of the first request.
      std::string origin = next_origin == NextLinkOrigin::Graph ? server.base_url() : foreign.base_url();
      page["@odata.nextLink"] = origin + "/v1.0/me/drive/items/" + folder_id + "/children?$skiptoken=" + token;
    }
    page["value"] = values;
    reply_json(res, 200, page);
  }

  // --- routes ---
  void approot(const httplib::Request& req, httplib::Response& res) {
    std::string problem;
    // The raw path is used because decoding would lose the difference between a separator and an
    // encoded slash or colon.
    auto address = parse_graph_address(raw_path(req.target).substr(kAppRootPath.size()), problem);
    bool metadata = address && req.method == "GET" && address->action.empty();
    // A malformed address is reported only after this call, so a request without a valid token
    // gets 401 whatever its address looks like. $select is allowed only on a plain metadata GET;
    // on other requests any query parameter is a 400.
    auto query = graph_request(req, res, metadata ? std::set<std::string>{"$select"} : std::set<std::string>{});
    if (!query) return;
    if (!address) return graph_error(res, 400, "invalidRequest", problem);
    bool content = address->action == "content";
    bool children = address->action == "children";
    if (address->action == "createUploadSession" && req.method != "POST")
      return graph_error(res, 400, "invalidRequest", "An upload session is created with POST");

    std::lock_guard lock(mutex);
    if (req.method == "PUT") {
      // store_file needs at least one segment, because it splits the last one off as the file's
      // name.
      if (!content || address->segments.empty())
        return graph_error(res, 400, "invalidRequest", "PUT takes an item's :/content address");
      return store_file(address->segments, req.body, res);
    }
    if (req.method == "POST") {
      if (address->action != "createUploadSession" || address->segments.empty())
        return graph_error(res, 400, "invalidRequest", "POST takes an item's :/createUploadSession address");
      std::string token = random_token("us", 24);
      // Nothing is checked against the store yet; a conflict with an existing file or folder shows
      // only when the last fragment is stored.
      upload_sessions[token] = {address->segments, std::nullopt, ""};
      return reply_json(res, 200,
                        Json{{"uploadUrl", server.base_url() + std::string(kGraphUploadPath) + token},
                             {"expirationDateTime", "2099-01-01T00:00:00.000Z"},
                             {"nextExpectedRanges", Json::array({"0-"})}});
    }

    // From here on the item has to exist. PUT and POST were dealt with above because they may name
    // an item that is still to be made.
    Node* n = resolve(address->segments);
    if (!n) return graph_error(res, 404, "itemNotFound", "The resource could not be found.");
    if (req.method == "DELETE") {
      // The App Folder is refused because the rest of the code relies on nodes.front() being it.
      if (!address->action.empty() || n == &nodes.front())
        return graph_error(res, 400, "invalidRequest", "DELETE takes an item address below the App Folder");
      erase_tree(n->id);
      res.status = 204;
      return;
    }
    if (children) {
      if (!n->folder) return graph_error(res, 400, "invalidRequest", "A file has no children.");
      return children_page(n->id, 0, res);
    }
    if (content) {
      if (n->folder) return graph_error(res, 400, "invalidRequest", "A folder has no content.");
      // Switches between the two ways of serving content: a redirect to a fresh address on the
      // download server, or the bytes in this reply.
      if (content_redirect) {
        res.status = 302;
        res.set_header("Location", download_url(n->id));
        return;
      }
      res.status = 200;
      res.set_content(n->content, "application/octet-stream");
      return;
    }
    // Kept optional so that "no $select" (everything) stays distinct from a selection.
    std::optional<std::set<std::string>> select;
    if (auto text = form_value(*query, "$select")) {
      static const std::set<std::string> known{"id",
                                               "name",
                                               "webUrl",
                                               "size",
                                               "file",
                                               "folder",
                                               "parentReference",
                                               "eTag",
                                               "createdDateTime",
                                               "lastModifiedDateTime",
                                               "specialFolder"};
      select.emplace();
      // "id,name" yields "id" from position 0 and "name" from 3. A trailing comma leaves an empty
      // property at the end, which is not in `known` and so gets the 400.
      for (std::size_t start = 0; start <= text->size();) {
        auto comma = text->find(',', start);
        std::string prop = text->substr(start, comma - start);
        if (!known.contains(prop))
          return graph_error(res, 400, "BadRequest",
                             "Parsing OData Select and Expand failed: Could not find a property named '" + prop +
                                 "' on type 'microsoft.graph.driveItem'.");
        select->insert(prop);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    reply_json(res, 200, item_json(*n, select ? &*select : nullptr));
  }

  // Stores `content` as the file at `segments` (folders made on the way): 201 new, 200
  // replaced, 409 where a file stands for a folder or a folder for the file.
  void store_file(const std::vector<std::string>& segments, std::string content, httplib::Response& res) {
    std::vector<std::string> parents(segments.begin(), segments.end() - 1);
    // Both refusals leave the store as it was: if a folder had to be made on the way, nothing can
    // stand in the way of the file below it.
    Node* parent = ensure_folders(parents);
    if (!parent) return graph_error(res, 409, "nameAlreadyExists", "A file stands where a folder is needed.");
    Node* existing = child(parent->id, segments.back());
    if (existing && existing->folder) return graph_error(res, 409, "nameAlreadyExists", "A folder has that name.");
    int status = existing ? 200 : 201;
    if (!existing) {
      std::string parent_id = parent->id;
      nodes.push_back({random_token("ITEM!", 12), segments.back(), false, "", parent_id, now()});
      // push_back may have moved the nodes, so the pointer is taken from the list again and
      // `parent` is not used after this.
      existing = &nodes.back();
    }
    // Shared by new and replaced files. A replaced file keeps its id, so download addresses handed
    // out earlier now serve the new bytes.
    existing->content = std::move(content);
    existing->modified = now();
    reply_json(res, status, item_json(*existing, nullptr));
  }

  // PUT: one fragment, in order, a multiple of 320 KiB unless it is the last; DELETE: the
  // session is cancelled. The address is pre-authenticated and refuses a bearer token.
  void upload_fragment(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Authorization"))
      return graph_error(res, 401, "unauthenticated", "An upload session address takes no Authorization header.");
    std::lock_guard lock(mutex);
    // The token in the path is the only key to the session. Finished and cancelled sessions are
    // erased, so a late fragment gets 404.
    auto it = upload_sessions.find(req.matches[1]);
    if (it == upload_sessions.end()) return graph_error(res, 404, "itemNotFound", "The upload session is gone.");
    GraphUploadSession& session = it->second;
    if (req.method == "DELETE") {
      upload_sessions.erase(it);
      res.status = 204;
      return;
    }
    auto range = parse_graph_fragment_range(req.get_header_value("Content-Range"));
    // The inclusive range must match the body: 0-327679 needs 327680 bytes. As a range covers at
    // least one byte and must end below the total, an empty file cannot be sent through a session.
    if (!range || range->to >= range->total || range->to - range->from + 1 != req.body.size())
      return graph_error(res, 400, "invalidRequest", "The Content-Range does not describe the fragment.");
    if (session.total && *session.total != range->total)
      return graph_error(res, 400, "invalidRequest", "The total size changed within the session.");
    // Fragments must follow each other without gap or overlap. Sending an accepted one again also
    // gets 416, as its start now lies before the expected one.
    if (range->from != session.received.size())
      return graph_error(res, 416, "invalidRange", "The fragment does not start at the next expected range.");
    // A file of 700000 bytes can go as 0-327679, 327680-655359 and 655360-699999. The last
    // fragment has 44640 bytes, which is allowed because 699999 + 1 equals the total.
    bool last = range->to + 1 == range->total;
    if (!last && req.body.size() % kGraphFragmentUnit != 0)
      return graph_error(res, 400, "invalidRequest", "A fragment but the last is a multiple of 320 KiB.");
    // The session changes only after every check has passed, so a refused fragment can be
    // corrected and sent again.
    session.total = range->total;
    session.received += req.body;
    if (!last)
      return reply_json(res, 202,
                        Json{{"expirationDateTime", "2099-01-01T00:00:00.000Z"},
                             {"nextExpectedRanges", Json::array({std::to_string(session.received.size()) + "-"})}});
    // `session` refers to the map entry that is about to be erased, so its path and bytes are
    // moved out first. The session is gone even if store_file then answers 409.
    GraphUploadSession whole = std::move(session);
    upload_sessions.erase(it);
    store_file(whole.segments, std::move(whole.received), res);
  }

  // Serves the next links that children_page hands out, on both the main and the foreign server.
  // Without a $skiptoken it starts at the first child.
  void items_children(const httplib::Request& req, httplib::Response& res) {
    auto query = graph_request(req, res, {"$skiptoken"});
    if (!query) return;
    std::string id = req.matches[1];
    std::lock_guard lock(mutex);
    Node* n = node(id);
    if (!n) return graph_error(res, 404, "itemNotFound", "The resource could not be found.");
    std::size_t offset = 0;
    if (auto token = form_value(*query, "$skiptoken")) {
      // A token counts only for the folder it was made for, so it cannot be carried over to
      // another folder's address.
      auto it = skiptokens.find(*token);
      if (it == skiptokens.end() || it->second.first != id)
        return graph_error(res, 400, "invalidRequest", "Invalid $skiptoken.");
      offset = it->second.second;
    }
    children_page(id, offset, res);
  }

  // The random part of the address stands in for a login, so an Authorization header is refused,
  // not ignored. An unknown address and a deleted item give the same 404.
  void serve_download(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Authorization"))
      return graph_error(res, 401, "unauthenticated",
                         "A pre-authenticated download address takes no Authorization header.");
    std::lock_guard lock(mutex);
    auto it = downloads.find(req.matches[1]);
    Node* n = it == downloads.end() ? nullptr : node(it->second);
    if (!n) return graph_error(res, 404, "itemNotFound", "The resource could not be found.");
    res.status = 200;
    res.set_content(n->content, "application/octet-stream");
  }

  void userinfo(const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_token(req);
    auto grant = token ? grants.access.grant(*token) : std::nullopt;
    if (!grant) return graph_error(res, 401, "InvalidAuthenticationToken", "Access token validation failure.");
    if (!has_scope(grant->scopes, "openid"))
      return graph_error(res, 403, "accessDenied", "The openid scope is needed.");
    std::lock_guard lock(mutex);
    // Looks up the account the token was issued for, which need not be the one consenting now.
    const MicrosoftAccount& a = accounts.at(grant->account);
    // The name is split at its first space: "A B C" gives the given name "A" and the family name
    // "B C". A single word becomes the given name, with an empty family name.
    auto space = a.name.find(' ');
    Json j{{"sub", a.sub},
           {"name", a.name},
           {"family_name", space == std::string::npos ? "" : a.name.substr(space + 1)},
           {"given_name", a.name.substr(0, space)},
           {"picture", server.base_url() + "/v1.0/me/photo/$value"}};
    if (a.email && has_scope(grant->scopes, "email")) j["email"] = *a.email;
    if (a.preferred_username && has_scope(grant->scopes, "profile")) j["preferred_username"] = *a.preferred_username;
    reply_json(res, 200, j);
  }

  // Errors take two routes. Until the tenant, client and redirect URI have been accepted, they are
  // shown as a 400 page and nothing is redirected; after that they go back to the redirect URI
  // through `refuse`, with the caller's state. Success issues a code bound to the client, scopes,
  // account, redirect URI and challenge.
  void authorise(const httplib::Request& req, httplib::Response& res) {
    auto tenant = tenant_of(req);
    if (!tenant || !known_tenant(*tenant))
      return reply_page(res, 400, "AADSTS90002: Tenant '" + tenant.value_or("") + "' not found.");
    auto check = check_query(req, {"client_id", "response_type", "redirect_uri", "response_mode", "scope", "state",
                                   "code_challenge", "code_challenge_method", "prompt", "login_hint", "domain_hint"});
    if (!check.pairs) return reply_page(res, 400, "AADSTS900144: malformed request");
    const FormPairs& p = *check.pairs;
    auto client = form_value(p, "client_id");
    if (client != options.client_id)
      return reply_page(res, 400,
                        "AADSTS700016: Application with identifier '" + client.value_or("") + "' was not found.");
    auto redirect = form_value(p, "redirect_uri");
    auto url = redirect ? parse_http_url(*redirect) : std::nullopt;
    // The order of these tests matters: `url` is read only after loopback_redirect_uri has
    // accepted the address. A repeated redirect_uri is turned down here and not by the general
    // check below, since that one already replies by redirect.
    if (!redirect || form_count(p, "redirect_uri") != 1 || !loopback_redirect_uri(*redirect) ||
        url->path_and_query != options.redirect_path)
      return reply_page(res, 400,
                        "AADSTS50011: The redirect URI '" + redirect.value_or("") +
                            "' does not match the redirect URIs configured for the application.");

    // Optional, so a request without a state gets none back, as opposed to an empty one.
    auto state = form_value(p, "state");
    auto refuse = [&](const std::string& error, const std::string& description) {
      redirect_error(res, *redirect, error, description, state);
    };
    if (check.unknown) return refuse("invalid_request", "AADSTS900144: unknown parameter " + *check.unknown);
    if (check.repeated) return refuse("invalid_request", "AADSTS90015: repeated parameter " + *check.repeated);
    if (form_value(p, "response_type") != "code") return refuse("unsupported_response_type", "AADSTS700054");
    if (form_value(p, "response_mode").value_or("query") != "query")
      return refuse("invalid_request", "the double answers with response_mode query only");
    auto scopes = split_scopes(form_value(p, "scope").value_or(""));
    if (scopes.empty() || !std::all_of(scopes.begin(), scopes.end(), known_graph_scope))
      return refuse("invalid_scope", "AADSTS70011: The provided value for the input parameter 'scope' is not valid.");
    if (form_value(p, "code_challenge_method") != "S256")
      return refuse("invalid_request", "AADSTS501491: code_challenge_method must be S256");
    auto challenge = form_value(p, "code_challenge").value_or("");
    // An S256 challenge is a 32-byte hash in unpadded base64url: 256 bits at 6 bits a character
    // make 43 characters.
    if (challenge.size() != 43 || !valid_pkce_text(challenge))
      return refuse("invalid_request", "AADSTS501491: Invalid size of Code_Challenge parameter.");
    static const std::set<std::string> prompts{"login", "none", "consent", "select_account"};
    if (auto prompt = form_value(p, "prompt"); prompt && !prompts.contains(*prompt))
      return refuse("invalid_request", "AADSTS90023: Invalid prompt");

    std::string account;
    {
      std::lock_guard lock(mutex);
      account = consenting.sub;
    }
    // offline_access is noted with the code, because the refresh token is only decided on when the
    // code is redeemed.
    std::string code = grants.issue_code(
        {{options.client_id, scopes, account}, *redirect, challenge, has_scope(scopes, "offline_access")},
        "M.C5_BAY.2.U.");
    FormPairs back{{"code", code}};
    if (state) back.emplace_back("state", *state);
    redirect_with(res, *redirect, back);
  }

  // Both grant types go through the same tenant, form and client checks, then each fills in
  // `grant` and `with_refresh`, from which the one reply at the end is built.
  void token(const httplib::Request& req, httplib::Response& res) {
    auto tenant = tenant_of(req);
    if (!tenant || !known_tenant(*tenant))
      return identity_error(res, 400, "invalid_request", 90002, "Tenant '" + tenant.value_or("") + "' not found.");
    std::string problem;
    auto form = token_form(req, problem);
    if (!form) return identity_error(res, 400, "invalid_request", 900144, problem);
    auto missing = [&](const char* field) {
      identity_error(res, 400, "invalid_request", 900144,
                     std::string("The request body must contain the following parameter: '") + field + "'.");
    };
    auto grant_type = form_value(*form, "grant_type");
    if (!grant_type) return missing("grant_type");
    if (*grant_type != "authorization_code" && *grant_type != "refresh_token")
      return identity_error(res, 400, "unsupported_grant_type", 70003, "The app requested an unsupported grant type.");
    auto client = form_value(*form, "client_id");
    if (!client) return missing("client_id");
    if (*client != options.client_id)
      return identity_error(res, 400, "unauthorized_client", 700016,
                            "Application with identifier '" + *client + "' was not found.");
    // The client is a public one, so sending a secret is an error in itself, whatever its value.
    if (form_value(*form, "client_secret") || form_value(*form, "client_assertion"))
      return identity_error(res, 401, "invalid_client", 700025,
                            "Client is public so neither 'client_assertion' nor 'client_secret' should be presented.");

    OAuthGrant grant;
    bool with_refresh = false;
    std::optional<std::string> sent_refresh;
    if (*grant_type == "authorization_code") {
      auto code = form_value(*form, "code");
      if (!code) return missing("code");
      auto redirect = form_value(*form, "redirect_uri");
      if (!redirect) return missing("redirect_uri");
      // The grants store compares the client, redirect URI and verifier with what authorise
      // recorded; the switch only turns its verdict into Microsoft's error replies.
      auto pending = grants.redeem_code(*code, *client, *redirect, form_value(*form, "code_verifier"));
      if (!pending) {
        switch (pending.error()) {
          case CodeRefusal::Unknown:
          case CodeRefusal::ClientMismatch:
            return identity_error(res, 400, "invalid_grant", 70000, "The provided authorization code is invalid.");
          case CodeRefusal::AlreadyRedeemed:
            return identity_error(res, 400, "invalid_grant", 54005, "OAuth2 Authorization code was already redeemed.");
          case CodeRefusal::RedirectMismatch:
            return identity_error(res, 400, "invalid_grant", 50011,
                                  "The redirect URI does not match the one authorized.");
          case CodeRefusal::VerifierMissing:
            return missing("code_verifier");
          case CodeRefusal::VerifierMalformed:
            return identity_error(res, 400, "invalid_request", 501491, "Invalid size of Code_Verifier parameter.");
          case CodeRefusal::VerifierMismatch:
            return identity_error(
                res, 400, "invalid_grant", 501481,
                "The Code_Verifier does not match the code_challenge supplied in the authorization request.");
        }
      }
      grant = pending->grant;
      with_refresh = pending->offline;
    } else {
      sent_refresh = form_value(*form, "refresh_token");
      if (!sent_refresh) return missing("refresh_token");
      auto scope = form_value(*form, "scope");
      if (!scope) return missing("scope");
      auto found = grants.refresh.grant(*sent_refresh);
      if (!found || found->client_id != *client)
        return identity_error(res, 400, "invalid_grant", 70000,
                              "The provided refresh token is invalid or has expired.");
      // Asking for a Graph scope outside the original grant fails the whole request. The list is
      // only checked: the new tokens carry all scopes of the grant, even if fewer were asked for.
      for (const auto& s : split_scopes(*scope))
        if (!kOidcScopes.contains(s) && !has_scope(found->scopes, s))
          return identity_error(res, 400, "invalid_scope", 65001, "The user has not consented to scope " + s + ".");
      grant = *found;
      // Held to the end of this branch only, to read `rotation`. None sends no new refresh token,
      // Rotate sends one and leaves the old one valid, and RotateAndRevokeOld makes the one just
      // used invalid as well.
      std::lock_guard lock(mutex);
      with_refresh = rotation != RefreshRotation::None;
      if (rotation == RefreshRotation::RotateAndRevokeOld) grants.refresh.revoke(*sent_refresh);
    }

    Json j{{"token_type", "Bearer"},
           {"scope", join_scopes(grant.scopes)},
           {"expires_in", 3600},
           {"ext_expires_in", 3600},
           {"access_token", grants.access.issue(grant)}};
    if (with_refresh) j["refresh_token"] = grants.refresh.issue(grant);
    // Random text after a fixed start, carrying no account data; the account's details come from
    // userinfo.
    if (has_scope(grant.scopes, "openid")) j["id_token"] = random_token("eyJ0eXAiOiJKV1QifQ.", 48) + ".";
    reply_json(res, 200, j);
  }

  // Handlers are bound to `this`, so State must stay where it is for as long as the servers run;
  // the destructor therefore stops them first.
  void register_routes() {
    auto bind = [this](void (State::*fn)(const httplib::Request&, httplib::Response&)) {
      return [this, fn](const httplib::Request& req, httplib::Response& res) { (this->*fn)(req, res); };
    };
    server.route("GET", R"(/[^/]+/oauth2/v2\.0/authorize)", bind(&State::authorise));
    server.route("POST", R"(/[^/]+/oauth2/v2\.0/token)", bind(&State::token));
    server.route("GET", "/oidc/userinfo", bind(&State::userinfo));
    // One handler takes all four methods and sorts out wrong combinations itself, with Graph's
    // 400. The optional group lets the bare App Folder address match, and [\s\S] also covers line
    // breaks, which "." would not.
    for (const char* method : {"GET", "PUT", "DELETE", "POST"})
      server.route(method, R"(/v1\.0/me/drive/special/approot(:[\s\S]*)?)", bind(&State::approot));
    for (const char* method : {"PUT", "DELETE"})
      server.route(method, R"(/v1\.0/upload/sessions/([^/]+))", bind(&State::upload_fragment));
    server.route("GET", R"(/v1\.0/me/drive/items/([^/]+)/children)", bind(&State::items_children));
    // Only the paging route exists here, as next links are the only addresses that lead to this
    // server.
    foreign.route("GET", R"(/v1\.0/me/drive/items/([^/]+)/children)", bind(&State::items_children));
    download.route("GET", "/download/([^/]+)", bind(&State::serve_download));
  }
};

MicrosoftDouble::MicrosoftDouble() : MicrosoftDouble(Options{}) {}

// Routes are registered before any server can be started, so no request meets a half-built table.
MicrosoftDouble::MicrosoftDouble(Options options) : state_(std::make_unique<State>(std::move(options), grants_)) {
  state_->register_routes();
}

MicrosoftDouble::~MicrosoftDouble() { stop(); }

// All three run together, because replies from the main server can contain addresses of the other
// two.
void MicrosoftDouble::start() {
  state_->server.start();
  state_->download.start();
  state_->foreign.start();
}

void MicrosoftDouble::stop() {
  state_->server.stop();
  state_->download.stop();
  state_->foreign.stop();
}

std::string MicrosoftDouble::login_base_url() const { return state_->server.base_url(); }
// Includes the version segment, to which clients append paths such as /me/drive; graph_origin is
// the same server without it.
std::string MicrosoftDouble::graph_base_url() const { return state_->server.base_url() + "/v1.0"; }
std::string MicrosoftDouble::graph_origin() const { return state_->server.base_url(); }
std::string MicrosoftDouble::download_origin() const { return state_->download.base_url(); }
std::string MicrosoftDouble::foreign_origin() const { return state_->foreign.base_url(); }
LoopbackHttpServer& MicrosoftDouble::server() { return state_->server; }
LoopbackHttpServer& MicrosoftDouble::download_server() { return state_->download; }
LoopbackHttpServer& MicrosoftDouble::foreign_server() { return state_->foreign; }

// Filters the main server's log by the end of the path, so requests for every tenant are included,
// in the order they were logged.
std::vector<LoggedRequest> MicrosoftDouble::token_requests() const {
  auto all = state_->server.requests();
  std::erase_if(all, [](const LoggedRequest& r) { return r.method != "POST" || !r.path.ends_with(kTokenSuffix); });
  return all;
}

const std::string& MicrosoftDouble::client_id() const { return state_->options.client_id; }

std::vector<std::string> MicrosoftDouble::default_scopes() {
  return {"openid", "profile", "email", "offline_access", "Files.ReadWrite.AppFolder"};
}

// Tokens and codes already issued stay with the account they were made for. The map entry is
// written first because the second line moves the argument away.
void MicrosoftDouble::set_consenting_account(MicrosoftAccount account) {
  std::lock_guard lock(state_->mutex);
  state_->accounts[account.sub] = account;
  state_->consenting = std::move(account);
}

// Skips the sign-in and does not check the scopes, so a test can make a token without a Files
// scope to reach the 403 replies.
std::string MicrosoftDouble::issue_access_token(std::optional<std::vector<std::string>> scopes) {
  return state_->grants.access.issue(state_->grant_for(std::move(scopes)));
}
std::string MicrosoftDouble::issue_refresh_token(std::optional<std::vector<std::string>> scopes) {
  return state_->grants.refresh.issue(state_->grant_for(std::move(scopes)));
}

// Read at each refresh, so a change also applies to refresh tokens issued earlier.
void MicrosoftDouble::set_refresh_rotation(RefreshRotation rotation) {
  std::lock_guard lock(state_->mutex);
  state_->rotation = rotation;
}

std::string MicrosoftDouble::app_folder_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->nodes.front().id;
}

// Creates or overwrites a file along with its missing folders. Nothing happens, and no error is
// given, if the path is empty, runs through a file, or names an existing folder.
void MicrosoftDouble::put_file(const std::string& path, std::string content) {
  auto segments = split_path(path);
  if (segments.empty()) return;
  std::lock_guard lock(state_->mutex);
  Node* parent = state_->ensure_folders({segments.begin(), segments.end() - 1});
  if (!parent) return;
  Node* n = state_->child(parent->id, segments.back());
  if (!n) {
    std::string parent_id = parent->id;
    state_->nodes.push_back({random_token("ITEM!", 12), segments.back(), false, "", parent_id});
    n = &state_->nodes.back();
  }
  if (!n->folder) {
    n->content = std::move(content);
    n->modified = state_->now();
  }
}

// Replaces the previous offset and does not add to it: 1 h followed by 2 h leaves the clock 2 h
// ahead.
void MicrosoftDouble::set_clock_offset(std::chrono::system_clock::duration offset) {
  std::lock_guard lock(state_->mutex);
  state_->clock_offset = offset;
}

// Existing folders are kept with their contents, so repeated calls do no harm; an empty path
// changes nothing.
void MicrosoftDouble::add_folder(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->ensure_folders(split_path(path));
}

// Removes a folder with all that lies below it. A missing path is ignored, and so is "", which
// would mean the App Folder.
void MicrosoftDouble::remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  Node* n = state_->resolve(split_path(path));
  if (n && n != &state_->nodes.front()) state_->erase_tree(n->id);
}

std::optional<GraphItem> MicrosoftDouble::item(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  if (Node* n = state_->resolve(split_path(path))) return state_->to_item(*n);
  return std::nullopt;
}

// An empty result can mean an empty folder, a file or a missing path; item tells them apart.
std::vector<GraphItem> MicrosoftDouble::children(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<GraphItem> out;
  if (Node* n = state_->resolve(split_path(path)))
    for (const Node* c : state_->children_of(n->id)) out.push_back(state_->to_item(*c));
  return out;
}

// Lists parents before their contents. Children are pushed in reverse so that the oldest is popped
// first: with "a" holding "b", and then "c", the result is a, a/b, c.
std::vector<GraphItem> MicrosoftDouble::items() const {
  std::lock_guard lock(state_->mutex);
  std::vector<GraphItem> out;
  std::vector<const Node*> stack{&state_->nodes.front()};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n != &state_->nodes.front()) out.push_back(state_->to_item(*n));
    auto kids = state_->children_of(n->id);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

void MicrosoftDouble::set_children_page_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  // A size of 0 would make every page empty with a link to the same offset, and a client following
  // the links would never finish.
  state_->page_size = std::max<std::size_t>(size, 1);
}

void MicrosoftDouble::set_next_link_origin(NextLinkOrigin origin) {
  std::lock_guard lock(state_->mutex);
  state_->next_origin = origin;
}

// Gives paths without the server's address, sorted by random token and not by age. Only sessions
// still open are listed.
std::vector<std::string> MicrosoftDouble::upload_session_paths() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [token, session] : state_->upload_sessions) out.push_back(std::string(kGraphUploadPath) + token);
  return out;
}

void MicrosoftDouble::set_content_redirect(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->content_redirect = on;
}

}  // namespace vm::test
