#pragma once
// Events reach the page through the web process's extension (web_process/
// page_events.cpp): one user message per event, its header naming the listeners and its
// payload's text inside the message or, when large, in a sealed memory file.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace quillbrook::shell::gtk {

// The folder of the web process extension that hands events to the page, found from
// the program's own path as the build and the install lay it out.
support::Result<std::filesystem::path> page_extension_folder();

// An event's payload text on its way to the page: written once, on the emitting thread,
// into a memory file that the web process maps, or, when small (or should no file be
// had), kept to go inside the message.
class PagePayload {
 public:
  explicit PagePayload(std::string_view text);
  ~PagePayload();
  PagePayload(const PagePayload&) = delete;
  PagePayload& operator=(const PagePayload&) = delete;

  // The message for the web process's extension: the header and the payload's bytes,
  // which are empty when the message's file holds them.
  WebKitUserMessage* message(const std::string& header) const;

 private:
  // The message with the file's bytes inside it, or nullptr when they cannot be read.
  WebKitUserMessage* inline_message(const std::string& header) const;

  int file_;
  GBytes* bytes_;
};

}  // namespace quillbrook::shell::gtk
