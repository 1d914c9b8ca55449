#include "torrent_creator/metainfo_builder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "support/utf8.hpp"
#include "torrent_creator/content_walk.hpp"
#include "torrent_creator/metainfo_encoding.hpp"
#include "torrent_creator/metainfo_text.hpp"
#include "torrent_creator/parallel_hashing.hpp"
#include "torrent_creator/piece_hashing.hpp"
#include "torrent_creator/sequential_pass.hpp"

namespace quillbrook::torrent_creator {

using support::Error;
using support::fail;
using support::Result;

namespace {

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

// The last component of the path, ignoring empty and "." components (a trailing
// separator); nullopt for the root or a path ending in "..".
std::optional<std::string> last_component(std::string_view path) {
  const auto components = path_components(path);
  if (components.empty() || components.back() == "..") return std::nullopt;
  return std::string(components.back());
}

Error missing_basename_error(std::string_view path) {
  return Error("cannot determine basename of " + quote_path(path));
}

// A walked file's relative path as the names stored in the metainfo, which must be
// UTF-8: this system's names are bytes, and one that is not UTF-8 cannot be stored.
Result<std::vector<std::string>> path_component_strings(const ContentFile& file) {
  for (const auto& part : file.components) {
    if (!support::is_valid_utf8(part)) {
      return fail("the name of " + quote_path(file.path) + " is not valid UTF-8");
    }
  }
  return file.components;
}

// The content's files: the file source alone, or the walk of a folder source.
Result<std::vector<ContentFile>> list_content(const std::string& source, const struct stat& info,
                                              bool exists, bool is_folder, bool with_sizes) {
  if (!is_folder) {
    const bool regular = exists && S_ISREG(info.st_mode);
    return std::vector<ContentFile>{ContentFile{
        source, {}, regular ? static_cast<std::uint64_t>(info.st_size) : 0, regular, info.st_ctim}};
  }
  auto files = walk_folder(source, with_sizes);
  if (!files) return fail(std::move(files.error()));
  // Checked before any content is read, so a bad name costs no hashing.
  for (auto& file : *files) {
    auto names = path_component_strings(file);
    if (!names) return fail(std::move(names.error()));
    file.components = std::move(*names);
  }
  return files;
}

// Fills the content's piece hashes, files, total and stamps: side by side when more
// than one thread may hash and the pass can be shared out, else the sequential pass.
Result<void> hash_content(std::vector<ContentFile>& files, const MetainfoBuildOptions& options,
                          MetainfoContent& content) {
  const bool follow_links = !content.is_folder;
  std::vector<std::uint64_t> lengths;
  std::optional<std::string> digests;
  if (options.threads > 1) {
    digests = hash_side_by_side(files, follow_links, options);
    if (digests) {
      // Hashed side by side only when every size was known: each file was looked at
      // before any of its bytes were read.
      for (const auto& file : files) {
        lengths.push_back(file.stat_size);
        content.stamps.push_back(stamp_of(file, follow_links, file.changed));
      }
    }
  }
  if (!digests) {
    ReadFiles read;
    auto sequential = hash_sequentially(files, follow_links, read);
    if (!sequential) return fail(std::move(sequential.error()));
    digests = std::move(*sequential);
    lengths = std::move(read.lengths);
    content.stamps = std::move(read.stamps);
  }
  content.piece_hashes = std::move(*digests);
  for (std::size_t i = 0; i < files.size(); ++i) {
    content.files.push_back(MetainfoFileEntry{std::move(files[i].components), lengths[i]});
    content.total_bytes += lengths[i];
  }
  return {};
}

Result<MetainfoContent> build(const std::string& source, const MetainfoBuildOptions& options) {
  struct stat info {};
  const bool exists = ::stat(source.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) {
    return fail(Error::from_errno(errno).context("path " + quote_path(source) + " doesn't exist"));
  }
  auto name = last_component(source);
  if (!name) return fail(missing_basename_error(source));
  if (!support::is_valid_utf8(*name)) {
    return fail("the name " + quote_path(*name) + " is not valid UTF-8");
  }

  MetainfoContent content;
  content.name = std::move(*name);
  content.is_folder = exists && S_ISDIR(info.st_mode);
  auto files = list_content(source, info, exists, content.is_folder, options.threads > 1);
  if (!files) return fail(std::move(files.error()));
  if (auto hashed = hash_content(*files, options, content); !hashed) {
    return fail(std::move(hashed.error()));
  }

  auto info_bytes = encode_info(content);
  if (!info_bytes) return fail(std::move(info_bytes.error()));
  content.info_bytes = std::move(*info_bytes);
  std::string digest;
  Sha1 sha;
  sha.update(content.info_bytes.data(), content.info_bytes.size());
  sha.finish_into(digest);
  content.info_hash = to_hex(digest);
  return content;
}

}  // namespace

Result<MetainfoContent> build_metainfo(const std::string& source,
                                       const MetainfoBuildOptions& options) {
  // libcrypto and allocation failures surface as exceptions; they end this build alone.
  try {
    return build(source, options);
  } catch (const std::exception& error) {
    return fail(Error(error.what()).context("error hashing " + quote_path(source)));
  }
}

}  // namespace quillbrook::torrent_creator
