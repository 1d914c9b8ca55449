/*
 * Writes the torrent list as JSON text by appending fragments, without building a tree. TextWriter
 * appends to a caller's string: item writes one record and descends through stats, live, counters,
 * speed and duration, where each key goes in a literal fragment that also carries the comma or
 * brace before it. torrent_snapshot_text joins items for a whole list at once. SnapshotTexts
 * instead keeps each item's text by id, rewrites one in write, and joins the stored texts in
 * snapshot. Both pair the text with a ListedTorrents of id, name and finished flag, which
 * SnapshotTexts caches until an element changes or is erased.
 */
#include "engine/snapshot_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <utility>

namespace quillbrook::engine {

namespace {

// Appends JSON values to one string. Keys are written by the callers as literal
// fragments, already in ascending byte order.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void raw(std::string_view fragment) { out_.append(fragment); }

  void number(std::uint64_t value) {
    // 24 chars hold the largest uint64, which has 20 digits, so to_chars always has room.
    std::array<char, 24> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    out_.append(buffer.data(), end);
  }

  // nlohmann's own shortest round-trip form (a whole value keeps ".0"), so that the
  // figures read exactly as a tree writes them; null when not finite.
  void number(double value) {
    if (!std::isfinite(value)) return raw("null");
    std::array<char, 64> buffer;
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), end);
  }

  void boolean(bool value) { raw(value ? "true" : "false"); }

  // Printable ASCII without quote or backslash is written as it is; anything else
  // (escapes, UTF-8 checks and the replacement of invalid bytes) is left to
  // nlohmann's writer, so both write the same bytes.
  void text(std::string_view value) {
    const bool plain = std::ranges::all_of(value, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
    });
    if (plain) {
      out_.push_back('"');
      out_.append(value);
      out_.push_back('"');
      return;
    }
    // dump(-1, ...) writes compactly with the quotes included; with ensure_ascii false, valid
    // UTF-8 stays as it is, and error_handler_t::replace substitutes invalid bytes instead of
    // throwing.
    out_.append(Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // Key fragments, each followed by its number.
  void numbers(std::initializer_list<std::pair<std::string_view, std::uint64_t>> fields) {
    for (const auto& [fragment, value] : fields) {
      raw(fragment);
      number(value);
    }
  }

  // The value, or null when there is none.
  template <class T, class Write>
  void or_null(const std::optional<T>& value, Write write) {
    if (value) {
      write(*value);
    } else {
      raw("null");
    }
  }

  void duration(const DurationValue& value) {
    // The first fragment opens the object, so only the closing brace is separate:
    // {"nanos":5,"secs":2}.
    numbers({{R"({"nanos":)", value.nanos}, {R"(,"secs":)", value.secs}});
    raw("}");
  }

  void speed(const TransferSpeed& value) {
    raw(R"({"human_readable":)");
    text(speed_text(value.mbps));
    raw(R"(,"mbps":)");
    number(value.mbps);
    raw("}");
  }

  void counters(const TransferCounters& value) {
    const PeerStateCounts& peers = value.peer_stats;
    // peer_stats opens inside the fourth fragment and is closed by the leading "}" of the
    // total_piece_download_ms fragment, which keeps its keys between downloaded_and_checked_pieces
    // and total_piece_download_ms in byte order.
    numbers({{R"({"downloaded_and_checked_bytes":)", value.downloaded_and_checked_bytes},
             {R"(,"downloaded_and_checked_pieces":)", value.downloaded_and_checked_pieces},
             {R"(,"fetched_bytes":)", value.fetched_bytes},
             {R"(,"peer_stats":{"connecting":)", peers.connecting},
             {R"(,"dead":)", peers.dead},
             {R"(,"live":)", peers.live},
             {R"(,"not_needed":)", peers.not_needed},
             {R"(,"queued":)", peers.queued},
             {R"(,"seen":)", peers.seen},
             {R"(,"steals":)", peers.steals},
             {R"(},"total_piece_download_ms":)", value.total_piece_download_ms},
             {R"(,"uploaded_bytes":)", value.uploaded_bytes}});
    raw("}");
  }

  void live(const LiveTransferStats& value) {
    const auto write_duration = [this](const DurationValue& duration) { this->duration(duration); };
    raw(R"({"average_piece_download_time":)");
    or_null(value.average_piece_download_time, write_duration);
    raw(R"(,"download_speed":)");
    speed(value.download_speed);
    raw(R"(,"snapshot":)");
    counters(value.snapshot);
    raw(R"(,"time_remaining":)");
    or_null(value.time_remaining, [&](const DurationValue& remaining) {
      // A remaining time nests its duration object beside a human-readable text made from its
      // seconds.
      raw(R"({"duration":)");
      write_duration(remaining);
      raw(R"(,"human_readable":)");
      text(duration_text(remaining.secs));
      raw("}");
    });
    raw(R"(,"upload_speed":)");
    speed(value.upload_speed);
    raw("}");
  }

  void stats(const TransferStats& value) {
    const auto write_text = [this](const std::string& value) { text(value); };
    raw(R"({"error":)");
    or_null(value.error, write_text);
    raw(R"(,"file_progress":[)");
    for (std::size_t i = 0; i < value.file_progress.size(); ++i) {
      // The comma goes before every number but the first, so an empty vector gives [].
      if (i > 0) raw(",");
      number(value.file_progress[i]);
    }
    raw(R"(],"finished":)");
    boolean(value.finished);
    raw(R"(,"live":)");
    or_null(value.live, [this](const LiveTransferStats& figures) { live(figures); });
    // A single field still goes through numbers, so its leading comma travels in the fragment.
    numbers({{R"(,"progress_bytes":)", value.progress_bytes}});
    raw(R"(,"state":)");
    text(transfer_state_word(value.state));
    numbers({{R"(,"total_bytes":)", value.total_bytes},
             {R"(,"uploaded_bytes":)", value.uploaded_bytes}});
    raw("}");
  }

  void item(const TorrentRecord& record) {
    raw(R"({"display_status":)");
    text(display_status_of(record));
    // A record without an id leaves the key out, while a missing name is written as null; missing
    // stats leave their key out as well.
    if (record.id) numbers({{R"(,"id":)", *record.id}});
    raw(R"(,"info_hash":)");
    text(record.info_hash);
    raw(R"(,"name":)");
    or_null(record.name, [this](const std::string& name) { text(name); });
    raw(R"(,"output_folder":)");
    text(record.output_folder);
    if (record.stats) {
      raw(R"(,"stats":)");
      stats(*record.stats);
    }
    raw("}");
  }

 private:
  std::string& out_;
};

// Room for a typical live element, so that the text grows rarely.
constexpr std::size_t kBytesPerItem = 800;

constexpr std::string_view kListStart = R"({"torrents":[)";
constexpr std::string_view kListEnd = "]}";

ListedTorrent listed_torrent(const TorrentRecord& record) {
  // A record without an id is listed as 0, and one without stats as not finished.
  return ListedTorrent{record.id.value_or(0), record.name, record.stats && record.stats->finished};
}

}  // namespace

std::string_view display_status_of(const TorrentRecord& record) {
  // Without stats the element shows "error"; finished wins over every state, so a paused finished
  // torrent shows "completed".
  if (!record.stats) return "error";
  if (record.stats->finished) return "completed";
  switch (record.stats->state) {
    case TransferState::Initializing:
      return "preparing";
    case TransferState::Paused:
      return "paused";
    case TransferState::Live:
      return "downloading";
    case TransferState::Error:
      return "error";
  }
  // Reached only for a state value outside the four enumerators.
  return "error";
}

std::string torrent_snapshot_text(const std::vector<TorrentRecord>& records) {
  std::string out;
  // An element longer than kBytesPerItem only makes the string grow.
  out.reserve(kListStart.size() + kListEnd.size() + records.size() * kBytesPerItem);
  TextWriter writer(out);
  writer.raw(kListStart);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) writer.raw(",");
    writer.item(records[i]);
  }
  writer.raw(kListEnd);
  return out;
}

TorrentSnapshot torrent_snapshot(std::vector<TorrentRecord> records) {
  TorrentSnapshot snapshot;
  snapshot.json = torrent_snapshot_text(records);
  std::vector<ListedTorrent> listed;
  listed.reserve(records.size());
  for (const TorrentRecord& record : records) listed.push_back(listed_torrent(record));
  snapshot.torrents = ListedTorrents(std::move(listed));
  return snapshot;
}

bool SnapshotTexts::write(std::uint64_t id, const TorrentRecord& record) {
  std::string text;
  // The element is written into a local string first so it can be compared with the stored one.
  // For a new id, operator[] creates an empty element, and a written item always starts with "{",
  // so a new id always counts as changed.
  TextWriter(text).item(record);
  Element& element = elements_[id];
  if (element.text == text) return false;
  // text_bytes_ keeps the sum of the stored text sizes: 700 bytes stored where there were 650
  // raise it by 50. The subtraction cannot go below zero because the old size is part of the sum.
  text_bytes_ = text_bytes_ - element.text.size() + text.size();
  element.text = std::move(text);
  element.listed = listed_torrent(record);
  // Drops the cached list so the next snapshot rebuilds it.
  listed_.reset();
  return true;
}

void SnapshotTexts::erase(std::uint64_t id) {
  auto it = elements_.find(id);
  // An unknown id changes nothing and keeps the cached list.
  if (it == elements_.end()) return;
  text_bytes_ -= it->second.text.size();
  elements_.erase(it);
  listed_.reset();
}

TorrentSnapshot SnapshotTexts::snapshot() {
  TorrentSnapshot snapshot;
  // text_bytes_ plus one byte per element covers every text and the commas between them (one fewer
  // than elements), so the join does not reallocate.
  snapshot.json.reserve(kListStart.size() + kListEnd.size() + text_bytes_ + elements_.size());
  snapshot.json.append(kListStart);
  bool first = true;
  // std::map visits ids in ascending order, which is the order torrent_snapshot_text gets when
  // records are sorted by id.
  for (const auto& [id, element] : elements_) {
    if (!first) snapshot.json.push_back(',');
    first = false;
    snapshot.json.append(element.text);
  }
  snapshot.json.append(kListEnd);
  // Rebuilt only after a write that changed text or after an erase; otherwise the cached list is
  // copied.
  if (!listed_) {
    std::vector<ListedTorrent> listed;
    listed.reserve(elements_.size());
    for (const auto& [id, element] : elements_) listed.push_back(element.listed);
    listed_ = ListedTorrents(std::move(listed));
  }
  snapshot.torrents = *listed_;
  return snapshot;
}

}  // namespace quillbrook::engine
