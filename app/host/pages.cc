/*
 * Unpacks a gzip-compressed tar archive in memory and finds its files by absolute path. Open
 * inflates the whole archive through Gunzip, walks it header by header, reading sizes with Octal
 * and names with Field, and copies the regular files into a map. Find only searches that map and
 * lets MediaType name the type.
 */
#include "app/host/pages.h"

#include <zlib.h>

#include <array>
#include <charconv>

namespace brindlex::host {
namespace {

constexpr size_t kBlock = 512;
// A bound on what inflating may produce, so that a damaged archive cannot take all memory.
constexpr size_t kMaxInflated = 64 << 20;

// Only Z_STREAM_END counts as success: an archive cut short runs out of input, inflate gives
// Z_BUF_ERROR and the loop ends in the error. The bound is checked after each buffer, so `out`
// passes it by 64 KiB at most.
Result<std::string> Gunzip(std::string_view archive) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return Error("the pages cannot be inflated");
  std::string out;
  std::array<char, 64 * 1024> buffer{};
  // zlib takes a non-const pointer but only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  stream.avail_in = static_cast<uInt>(archive.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = buffer.size();
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    if (out.size() > kMaxInflated) status = Z_MEM_ERROR;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return Error("the embedded pages are damaged");
  return out;
}

// A NUL-terminated field of a tar header.
std::string_view Field(std::string_view header, size_t offset, size_t length) {
  std::string_view field = header.substr(offset, length);
  return field.substr(0, field.find('\0'));
}

// The whole field must be octal digits once the padding is off: "00001750" is 1000, while "18" or
// an empty field gives none.
std::optional<size_t> Octal(std::string_view field) {
  while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\0')) field.remove_suffix(1);
  size_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value, 8);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view MediaType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

Result<EmbeddedPages> EmbeddedPages::Open(std::string_view archive) {
  ASSIGN_OR_RETURN(const std::string tar, Gunzip(archive));
  EmbeddedPages pages;
  std::string_view rest = tar;
  while (rest.size() >= kBlock && rest[0] != '\0') {
    const std::string_view header = rest.substr(0, kBlock);
    const std::optional<size_t> size = Octal(header.substr(124, 12));
    // The loop's condition keeps rest.size() - kBlock from wrapping, and a huge size cannot
    // overflow as it could in a sum.
    if (!size || *size > rest.size() - kBlock) return Error("the embedded pages are damaged");
    const char type = header[156];
    std::string name(Field(header, 0, 100));
    // A long path is split over two fields: prefix "assets/img" and name "a.svg" make
    // "assets/img/a.svg".
    if (header.substr(257, 6) == std::string_view("ustar\0", 6)) {
      if (const std::string_view prefix = Field(header, 345, 155); !prefix.empty()) {
        name = std::string(prefix) + "/" + name;
      }
    }
    if (type == '0' || type == '\0') {
      // Both "./a.js" and "a.js" become "/a.js", the form that Find looks for; a later entry of
      // the same name replaces an earlier one.
      if (name.starts_with("./")) name.erase(0, 1);
      if (!name.starts_with("/")) name.insert(0, "/");
      pages.files_[name] = std::string(rest.substr(kBlock, *size));
    }
    // Rounds up to whole blocks: 513 bytes take 2, 0 bytes take none. Entries that were not stored
    // are stepped over too.
    const size_t blocks = (*size + kBlock - 1) / kBlock;
    rest.remove_prefix(kBlock + blocks * kBlock > rest.size() ? rest.size()
                                                              : kBlock + blocks * kBlock);
  }
  if (!pages.files_.contains("/index.html")) return Error("the embedded pages have no index.html");
  return pages;
}

std::optional<PageFile> EmbeddedPages::Find(std::string_view path) const {
  if (path == "/") path = "/index.html";
  const auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return PageFile{.type = MediaType(found->first), .body = found->second};
}

}  // namespace brindlex::host
