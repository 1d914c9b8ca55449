#include "open_sources/open_sources.hpp"

#include <algorithm>
#include <cstdint>

#include "support/json_reader.hpp"
#include "support/paths.hpp"
#include "support/utf8.hpp"

namespace quillbrook::open_sources {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode White_Space from both ends; bytes that are not valid UTF-8 are never
// white space.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte that is not white space
  bool seen_other = false;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = support::decode_utf8_char(text, at);
    const std::size_t length = point ? point->length : point.error().length;
    const bool space = point && is_white_space(point->code_point);
    if (!space) {
      if (!seen_other) begin = at;
      seen_other = true;
      end = at + length;
    }
    at += length;
  }
  if (!seen_other) return {};
  return text.substr(begin, end - begin);
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<std::string> torrent_path_string(const fs::path& path) {
  std::string_view text = path.native();
  // The last component, as a path library sees it: trailing separators do not count.
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A name whose only "." is its first character (".torrent") has no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!equals_ignoring_ascii_case(name.substr(dot + 1), "torrent")) return std::nullopt;
  return support::json::to_valid_utf8(path.native());
}

std::optional<std::string> normalize_open_source(std::string_view raw,
                                                 const std::optional<fs::path>& base) {
  const std::string_view text = strip_quotes(trim_white_space(raw));
  if (text.empty()) return std::nullopt;

  auto url = support::Url::parse(text);
  if (!url) {
    // No scheme: a path, absolute as it stands or relative to the base folder.
    fs::path path(text);
    if (!support::is_absolute_path(text)) path = (base ? *base : fs::path(".")) / path;
    return torrent_path_string(path);
  }
  if (equals_ignoring_ascii_case(url->scheme(), "magnet")) return std::string(text);
  if (equals_ignoring_ascii_case(url->scheme(), "file")) {
    const auto path = support::file_url_to_path(*url);
    if (!path) return std::nullopt;
    return torrent_path_string(*path);
  }
  return std::nullopt;
}

void enqueue_open_sources(const shell::AppHandle& app, std::span<const std::string> texts,
                          const std::optional<fs::path>& base) {
  // Normalising needs nothing of the queue, so the lock is held only to append.
  std::vector<std::string> sources;
  sources.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto source = normalize_open_source(text, base)) sources.push_back(std::move(*source));
  }
  const bool added = app->state().get<OpenSourceState>()->with_queue([&](SourceQueue& queue) {
    bool any = false;
    for (std::string& source : sources) any = queue.push_back_new(std::move(source)) || any;
    return any;
  });
  if (!added) return;

  (void)app->emit(kOpenSourceAvailableEvent, nullptr);
  if (auto window = app->get_window("main")) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
  }
}

void enqueue_open_source_urls(const shell::AppHandle& app, std::span<const support::Url> urls) {
  std::vector<std::string> texts;
  texts.reserve(urls.size());
  for (const auto& url : urls) texts.push_back(url.serialize());
  enqueue_open_sources(app, texts, std::nullopt);
}

void enqueue_launch_arguments(const shell::AppHandle& app, std::span<const std::string> arguments,
                              const std::optional<fs::path>& working_directory) {
  enqueue_open_sources(app, arguments, working_directory);
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> arguments,
                        std::string working_directory) {
  app->deep_link_handle_arguments(arguments);
  // A lone magnet argument has just reached the queue through the deep-link event;
  // the check is on the exact bytes, as the deep-link feature only announces a
  // parsed URL and a link written in capitals is serialised differently.
  if (arguments.size() == 2 && arguments[1].starts_with("magnet:")) arguments.pop_back();
  enqueue_open_sources(app, arguments, fs::path(working_directory));
}

std::vector<std::string> take_pending_open_sources(OpenSourceState& state) {
  return state.with_queue([](SourceQueue& queue) { return queue.take_all(); });
}

}  // namespace quillbrook::open_sources
