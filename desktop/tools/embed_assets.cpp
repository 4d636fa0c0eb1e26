// vaultmere_embed_assets: writes a C++ source and the binary blob it includes.
//
//   vaultmere_embed_assets assets NAME ROOT OUT.cpp
//     every regular file below ROOT, Brotli quality 11, under the key "/" + its path; the
//     script hashes of the inline scripts of every ".html"; defines
//     `vm::desktop::config::AssetTable NAME()`.
//   vaultmere_embed_assets icon NAME PNG OUT.cpp
//     the PNG's pixels as 8-bit RGBA; defines `vm::desktop::config::WindowIcon NAME()`.
//
// The blob is OUT.cpp with ".bin" in place of ".cpp", included by `.incbin`: a byte list in
// the source would take the compiler minutes for a large UI. The source names the blob's
// SHA-256, so a compiler cache sees a changed blob as a changed source. Output depends on
// nothing but the files and where the output goes: keys sorted byte-wise, no times.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "vaultmere_embed_assets: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream content;
  content << in.rdbuf();
  std::string s = content.str();
  return Bytes(s.begin(), s.end());
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) fail("cannot write " + p.string());
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha256(), nullptr) != 1 || n != digest.size())
    fail("SHA-256 failed");
  return digest;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A C++ string literal of any bytes. Octal escapes have a fixed length, so a following digit
// never joins them.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// ---- HTML: the inline scripts of a page ----

bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  return true;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "</script" that ends the element: followed by a blank, "/" or ">".
std::size_t find_script_end(std::string_view html, std::size_t from) {
  for (std::size_t pos = html.find("</", from); pos != std::string_view::npos; pos = html.find("</", pos + 1)) {
    if (!starts_with_ci(html, pos + 2, "script")) continue;
    std::size_t after = pos + 8;
    if (after == html.size() || is_html_space(html[after]) || html[after] == '/' || html[after] == '>') return pos;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from `pos` (just after its name) up to and including
// its ">"; returns the position after it and whether one of them is named `src`.
std::pair<std::size_t, bool> read_attributes(std::string_view html, std::size_t pos) {
  bool has_src = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_html_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return {pos + 1, has_src};
    std::size_t name_start = pos;
    while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '/' && html[pos] != '>' &&
           (html[pos] != '=' || pos == name_start))
      ++pos;
    std::string name(html.substr(name_start, pos - name_start));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "src") has_src = true;
    std::size_t look = pos;
    while (look < html.size() && is_html_space(html[look])) ++look;
    if (look < html.size() && html[look] == '=') {
      pos = look + 1;
      while (pos < html.size() && is_html_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        std::size_t close = html.find(html[pos], pos + 1);
        pos = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (pos < html.size() && !is_html_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  fail("unterminated <script> start tag");
}

// The exact text of every script element without a `src` attribute, in page order.
// Comments are skipped: a script inside one never runs.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    std::size_t after_name = pos + 7;
    if (!starts_with_ci(html, pos + 1, "script") || after_name >= html.size() ||
        !(is_html_space(html[after_name]) || html[after_name] == '>' || html[after_name] == '/')) {
      ++pos;
      continue;
    }
    auto [body, has_src] = read_attributes(html, after_name);
    std::size_t end = find_script_end(html, body);
    if (end == std::string_view::npos) fail("<script> without its end tag");
    if (!has_src) out.push_back(html.substr(body, end - body));
    pos = end + 2;
  }
  return out;
}

std::string script_hash(std::string_view text) { return "'sha256-" + base64(sha256(text)) + "'"; }

// ---- Brotli ----

Bytes compress(const Bytes& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  Bytes out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(), plain.data(),
                             &size, out.data()))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

// ---- output ----

bool is_identifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// The blob's `.incbin` and the symbol that names its first byte; the blob is written beside
// the source.
std::string blob_section(const std::string& symbol, const fs::path& blob_path, std::string_view blob) {
  write_file(blob_path, blob);
  std::string assembler_path;
  for (char c : blob_path.string()) {
    if (c == '"' || c == '\\') assembler_path.push_back('\\');
    assembler_path.push_back(c);
  }
  std::string text = ".pushsection .rodata." + symbol + ",\"a\",@progbits\n.balign 16\n.globl " + symbol +
                     "\n.hidden " + symbol + "\n.type " + symbol + ", @object\n" + symbol + ":\n.incbin \"" +
                     assembler_path + "\"\n.byte 0\n.size " + symbol + ", " + std::to_string(blob.size() + 1) +
                     "\n.popsection\n";
  std::ostringstream out;
  out << "// blob sha256 " << base64(sha256(blob)) << ", " << blob.size() << " bytes\n";
  out << "asm(" << cpp_literal(text) << ");\n";
  out << "extern \"C\" const unsigned char " << symbol << "[];\n\n";
  return out.str();
}

struct Asset {
  std::string key;
  std::size_t offset = 0;
  std::size_t stored_size = 0;
  std::size_t plain_size = 0;
  std::vector<std::string> script_hashes;
};

int embed_assets(const std::string& name, const fs::path& root, const fs::path& out_cpp) {
  if (!fs::is_directory(root)) fail("not a folder: " + root.string());
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = entry.path().lexically_relative(root).generic_string();
    // A key the window cannot ask for: its request paths decode to valid UTF-8 only.
    if (!is_utf8(rel)) fail("file name is not UTF-8: " + entry.path().string());
    files.emplace_back("/" + rel, entry.path());
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) fail("no files in " + root.string());

  std::string blob;
  std::vector<Asset> assets;
  for (const auto& [key, path] : files) {
    Bytes plain = read_all(path);
    Bytes stored = compress(plain);
    Asset a{key, blob.size(), stored.size(), plain.size(), {}};
    if (key.size() >= 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
      std::string_view page(reinterpret_cast<const char*>(plain.data()), plain.size());
      for (auto script : inline_scripts(page)) a.script_hashes.push_back(script_hash(script));
    }
    blob.append(stored.begin(), stored.end());
    assets.push_back(std::move(a));
  }

  fs::path blob_path = out_cpp;
  blob_path.replace_extension(".bin");
  std::string symbol = "vm_embedded_" + name;
  std::ostringstream out;
  out << "// Generated by vaultmere_embed_assets from " << files.size() << " files; do not edit.\n";
  out << "#include \"config/asset_table.h\"\n\n";
  out << blob_section(symbol, blob_path, blob);
  out << "namespace vm::desktop::config {\nnamespace {\n\n";
  out << "constexpr AssetEntry kEntries[] = {\n";
  for (const auto& a : assets)
    out << "    {" << cpp_literal(a.key) << ", " << a.offset << ", " << a.stored_size << ", " << a.plain_size << "},\n";
  out << "};\n\n";
  // The hashes of all pages in one array, each page a slice of it. Both arrays end in an
  // unused element, so that neither is empty.
  std::ostringstream hashes, pages;
  std::size_t first = 0, page_count = 0;
  for (const auto& a : assets) {
    if (a.script_hashes.empty()) continue;
    for (const auto& h : a.script_hashes) hashes << "    " << cpp_literal(h) << ",\n";
    pages << "    {" << cpp_literal(a.key) << ", std::span<const std::string_view>(kScriptHashes + " << first << ", "
          << a.script_hashes.size() << ")},\n";
    first += a.script_hashes.size();
    ++page_count;
  }
  out << "constexpr std::string_view kScriptHashes[] = {\n" << hashes.str() << "    \"\",\n};\n\n";
  out << "const PageHashes kPages[] = {\n" << pages.str() << "    {\"\", {}},\n};\n\n}  // namespace\n\n";
  out << "AssetTable " << name << "() {\n";
  out << "  return AssetTable(" << symbol << ", kEntries, {}, std::span<const PageHashes>(kPages, " << page_count
      << "));\n}\n\n}  // namespace vm::desktop::config\n";
  write_file(out_cpp, out.str());
  return 0;
}

// ---- the window icon ----

int embed_icon(const std::string& name, const fs::path& png_path, const fs::path& out_cpp) {
  Bytes png = read_all(png_path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    fail("not a PNG: " + png_path.string() + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    fail("cannot decode " + png_path.string() + ": " + image.message);

  fs::path blob_path = out_cpp;
  blob_path.replace_extension(".bin");
  std::string symbol = "vm_embedded_" + name;
  std::ostringstream out;
  out << "// Generated by vaultmere_embed_assets from " << png_path.filename().generic_string() << "; do not edit.\n";
  out << "#include \"config/window_icon.h\"\n\n";
  out << blob_section(symbol, blob_path, rgba);
  out << "namespace vm::desktop::config {\n\n";
  out << "WindowIcon " << name << "() {\n";
  out << "  return {" << image.width << ", " << image.height << ", std::span<const std::uint8_t>(" << symbol << ", "
      << rgba.size() << ")};\n}\n\n}  // namespace vm::desktop::config\n";
  write_file(out_cpp, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || !is_identifier(argv[2]))
    fail("usage: vaultmere_embed_assets assets|icon NAME INPUT OUT.cpp (NAME a C++ identifier)");
  std::string_view mode = argv[1];
  if (mode == "assets") return embed_assets(argv[2], argv[3], argv[4]);
  if (mode == "icon") return embed_icon(argv[2], argv[3], argv[4]);
  fail("unknown mode " + std::string(mode));
}
