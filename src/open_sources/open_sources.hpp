#pragma once
// Turning raw texts from outside (command-line arguments, a second launch's
// arguments, deep-link URLs) into source texts, queueing the new ones, telling the
// page and bringing the main window forward.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "open_sources/open_source_state.hpp"
#include "shell/shell.hpp"
#include "support/url.hpp"

namespace quillbrook::open_sources {

namespace fs = std::filesystem;

inline constexpr std::string_view kOpenSourceAvailableEvent = "quillbrook://open-source-available";

// A magnet link (kept as given, after trimming and quote stripping) or the path of a
// .torrent file (relative paths joined onto `base`, or onto "." without one);
// nullopt for anything else. Whether the file exists is never looked at.
std::optional<std::string> normalize_open_source(std::string_view text,
                                                 const std::optional<fs::path>& base);

// The path as text when its last component's extension is "torrent" in any ASCII
// case; invalid UTF-8 in the path becomes U+FFFD.
std::optional<std::string> torrent_path_string(const fs::path& path);

// Normalises each text, appends the new ones, and when anything was added emits
// "quillbrook://open-source-available" once and shows, un-minimises and focuses
// the window "main". The queue lock is released before the event.
void enqueue_open_sources(const shell::AppHandle& app, std::span<const std::string> texts,
                          const std::optional<fs::path>& base);

// The URL-list intake (deep links): the serialised text of each URL, no base.
void enqueue_open_source_urls(const shell::AppHandle& app, std::span<const support::Url> urls);

// The launch-argument intake: the arguments after the program path, resolved
// against the working directory when there is one.
void enqueue_launch_arguments(const shell::AppHandle& app, std::span<const std::string> arguments,
                              const std::optional<fs::path>& working_directory);

// A second launch's hand-over: the deep-link feature looks at the arguments first;
// then the arguments (program path first) are queued against its working directory,
// leaving out a lone "magnet:" argument that the deep-link feature already delivered.
void on_second_instance(const shell::AppHandle& app, std::vector<std::string> arguments,
                        std::string working_directory);

// Empties the queue and gives its entries, oldest first.
std::vector<std::string> take_pending_open_sources(OpenSourceState& state);

}  // namespace quillbrook::open_sources
