#pragma once
// The checks a creation request passes before any content is read: the two paths
// as texts, the source and the output location on disk, then the tracker list.
// Nothing here creates or changes anything on disk.

#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "torrent_creator/torrent_creator.hpp"

namespace quillbrook::torrent_creator {

using support::Result;

// What the checks hand on: both paths exactly as sent, and the trackers trimmed,
// checked and without repeats, in the order of their first appearance.
struct CheckedRequest {
  std::string source_path;
  std::string output_path;
  std::vector<std::string> trackers;
};

// "{label} must be an absolute path", "{label} cannot contain parent traversal".
Result<std::string> validate_absolute_path(std::string_view path, std::string_view label);

// At most 64 entries (counted as sent), each trimmed of Unicode white space; empty
// entries are skipped, the rest must be udp, http or https URLs with a host of at
// most 2048 bytes and without control characters; exact repeats are dropped and the
// user's text is kept.
Result<std::vector<std::string>> normalize_trackers(const std::vector<std::string>& trackers);

// Every check in order; the first failure is the answer.
Result<CheckedRequest> check_request(const CreateTorrentRequest& request);

// The same path, component by component ("a//b/./c/" is "a/b/c"), without looking
// at the disk.
bool same_path(std::string_view a, std::string_view b);

}  // namespace quillbrook::torrent_creator
