/*
 * Routes each page command by its exact name through a fixed table: six handlers run on the
 * calling thread and answer before dispatch returns, and eight are spawned as coroutine tasks on
 * the application's run time and answer when their work completes. Each handler reads its
 * arguments in a fixed order, then looks up the managed state, and rejects with the first
 * failure's text. Success is answered as compact JSON text, or the text null for work without a
 * value.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/arguments.hpp"
#include "commands/command_state.hpp"
#include "commands/record_reading.hpp"
#include "open_sources/open_sources.hpp"
#include "storage/settings.hpp"
#include "storage/settings_store.hpp"
#include "support/json_reader.hpp"
#include "torrent_creator/torrent_creator.hpp"

namespace quillbrook::commands {

namespace {

using shell::CommandCall;
using shell::Json;
using support::Result;
using support::Task;

// The rejection text for make_default_torrent_client, which refuses every call whatever its
// arguments.
constexpr std::string_view kDefaultClientUnsupported =
    "Changing the default torrent client is currently supported on macOS only";

// Reads a value of T by the JSON record reader's rules (its messages carry the
// expectation: "u64", "a boolean", "a string", "struct AddRequest", ...).
template <class T>
Result<T> read_as(const Json& value) {
  return support::json::read_value<T>(value);
}

// A text of an engine record can hold bytes that are not UTF-8 (a tracker URL is
// taken from a metainfo as it stands); such bytes are written replaced rather than
// failing the whole answer.
void answer_json(const CommandCall& call, const Json& value) {
  // An indent of -1 writes compact JSON on one line, and false for ensure_ascii keeps non-ASCII
  // characters as raw UTF-8 instead of escaping them.
  call.responder->resolve(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Void results answer with the JSON literal null, so the page's call resolves to null rather than
// failing.
void answer_null(const CommandCall& call) { call.responder->resolve("null"); }

void reject(const CommandCall& call, std::string text) { call.responder->reject(std::move(text)); }

void reject_error(const CommandCall& call, const support::Error& error) {
  reject(call, error.to_string());
}

// ---- In place, on the calling thread ----------------------------------------------

void media_stream_url(const shell::AppHandle& app, CommandCall& call) {
  auto id = read_argument(call, "id", read_as<std::uint64_t>);
  if (!id) return reject(call, id.error());
  auto file_id = read_argument(call, "fileId", read_as<std::uint64_t>);
  if (!file_id) return reject(call, file_id.error());
  // The state is looked up only after both ids are read, so a call with a bad id is rejected for
  // that argument even before setup has registered the state.
  auto state = managed_state<CommandState>(app, call);
  if (!state) return reject(call, state.error());
  // The engine gives this URL without a task, so the answer is sent before dispatch_command
  // returns.
  auto url = (*state)->engine->media_stream_url(*id, *file_id);
  if (!url) return reject_error(call, url.error());
  answer_json(call, Json(*url));
}

void get_settings(const shell::AppHandle& app, CommandCall& call) {
  auto state = managed_state<CommandState>(app, call);
  if (!state) return reject(call, state.error());
  // The settings are written to JSON text by the storage layer and sent unchanged as the answer.
  call.responder->resolve(storage::write_settings_json((*state)->settings_store->get()));
}

void save_settings(const shell::AppHandle& app, CommandCall& call) {
  auto settings = read_argument(call, "settings", read_settings);
  if (!settings) return reject(call, settings.error());
  auto state = managed_state<CommandState>(app, call);
  if (!state) return reject(call, state.error());
  if (auto saved = (*state)->settings_store->save(std::move(*settings)); !saved) {
    return reject_error(call, saved.error());
  }
  answer_null(call);
}

void take_pending_open_sources(const shell::AppHandle& app, CommandCall& call) {
  // This looks up OpenSourceState rather than CommandState; a missing one gives the same
  // missing-state text.
  auto state = managed_state<open_sources::OpenSourceState>(app, call);
  if (!state) return reject(call, state.error());
  answer_json(call, Json(open_sources::take_pending_open_sources(**state)));
}

void get_default_client_status(const shell::AppHandle&, CommandCall& call) {
  call.responder->resolve(write_default_client_status_json(DefaultClientStatus{}));
}

void make_default_torrent_client(const shell::AppHandle&, CommandCall& call) {
  reject(call, std::string(kDefaultClientUnsupported));
}

// ---- Tasks on the run time ------------------------------------------------------

// Answers an engine result: the tree as compact JSON, or null for nothing.
template <class T>
void answer_result(const CommandCall& call, const Result<T>& result) {
  // if constexpr picks the answer at compile time: a Result<void> resolves to null, and any other
  // value is converted to JSON and written compactly.
  if (!result) return reject_error(call, result.error());
  if constexpr (std::is_void_v<T>) {
    answer_null(call);
  } else {
    answer_json(call, *result);
  }
}

// The list comes already written.
void answer_result(const CommandCall& call, Result<engine::TorrentSnapshot> result) {
  if (!result) return reject_error(call, result.error());
  // This non-template overload is preferred for Result<TorrentSnapshot>, whose prebuilt JSON text
  // is moved into the answer without being parsed or dumped again.
  call.responder->resolve(std::move(result->json));
}

Task<void> list_torrents(shell::AppHandle app, CommandCall call) {
  auto state = managed_state<CommandState>(app, call);
  if (!state) co_return reject(call, state.error());
  answer_result(call, co_await (*state)->engine->list_torrents());
}

Task<void> inspect_torrent(shell::AppHandle app, CommandCall call) {
  // Arguments are read source first, then destination, so when both are bad only the source
  // failure is reported.
  auto source = read_argument(call, "source", read_torrent_source);
  if (!source) co_return reject(call, source.error());
  auto destination = read_argument(call, "destination", read_path);
  if (!destination) co_return reject(call, destination.error());
  auto state = managed_state<CommandState>(app, call);
  if (!state) co_return reject(call, state.error());
  answer_result(call, co_await (*state)->engine->inspect_torrent(std::move(*source),
                                                                 std::move(*destination)));
}

Task<void> add_torrent(shell::AppHandle app, CommandCall call) {
  auto request = read_argument(call, "request", read_add_request);
  if (!request) co_return reject(call, request.error());
  auto state = managed_state<CommandState>(app, call);
  if (!state) co_return reject(call, state.error());
  answer_result(call, co_await (*state)->engine->add_torrent(std::move(*request)));
}

enum class IdOperation { Pause, Resume, Details };

Task<void> torrent_by_id(shell::AppHandle app, CommandCall call, IdOperation operation) {
  auto id = read_argument(call, "id", read_as<std::uint64_t>);
  if (!id) co_return reject(call, id.error());
  auto state = managed_state<CommandState>(app, call);
  if (!state) co_return reject(call, state.error());
  // The reference stays valid across the awaits because state, a shared_ptr in the coroutine
  // frame, keeps the CommandState alive until the task ends.
  auto& engine = *(*state)->engine;
  switch (operation) {
    case IdOperation::Pause:
      answer_result(call, co_await engine.pause_torrent(*id));
      break;
    case IdOperation::Resume:
      answer_result(call, co_await engine.resume_torrent(*id));
      break;
    case IdOperation::Details:
      answer_result(call, co_await engine.torrent_details(*id));
      break;
  }
}

Task<void> remove_torrent(shell::AppHandle app, CommandCall call) {
  auto id = read_argument(call, "id", read_as<std::uint64_t>);
  if (!id) co_return reject(call, id.error());
  auto delete_files = read_argument(call, "deleteFiles", read_as<bool>);
  if (!delete_files) co_return reject(call, delete_files.error());
  auto state = managed_state<CommandState>(app, call);
  if (!state) co_return reject(call, state.error());
  answer_result(call, co_await (*state)->engine->remove_torrent(*id, *delete_files));
}

// Torrent creation needs no managed state; the request goes straight to the creator, and its
// result is written with the record writer.
Task<void> create_torrent_file(shell::AppHandle, CommandCall call) {
  auto request = read_argument(call, "request", read_create_torrent_request);
  if (!request) co_return reject(call, request.error());
  auto created = co_await torrent_creator::make_torrent_file(std::move(*request));
  if (!created) co_return reject_error(call, created.error());
  call.responder->resolve(write_create_torrent_result_json(*created));
}

using InPlace = void (*)(const shell::AppHandle&, CommandCall&);
using Spawned = Task<void> (*)(shell::AppHandle, CommandCall);

// Each table entry sets exactly one of in_place and task; dispatch_command runs in_place when it
// is set and otherwise spawns task.
struct Command {
  std::string_view name;
  InPlace in_place = nullptr;
  Spawned task = nullptr;
};

// These wrappers give the three id commands the plain Spawned signature the table stores, fixing
// the operation for torrent_by_id.
Task<void> pause_torrent(shell::AppHandle app, CommandCall call) {
  return torrent_by_id(std::move(app), std::move(call), IdOperation::Pause);
}
Task<void> resume_torrent(shell::AppHandle app, CommandCall call) {
  return torrent_by_id(std::move(app), std::move(call), IdOperation::Resume);
}
Task<void> torrent_details(shell::AppHandle app, CommandCall call) {
  return torrent_by_id(std::move(app), std::move(call), IdOperation::Details);
}

// Searched linearly by name, so the first match wins; the first eight entries are tasks and the
// last six run in place.
constexpr std::array<Command, 14> kCommands = {{
    {"list_torrents", nullptr, list_torrents},
    {"inspect_torrent", nullptr, inspect_torrent},
    {"add_torrent", nullptr, add_torrent},
    {"pause_torrent", nullptr, pause_torrent},
    {"resume_torrent", nullptr, resume_torrent},
    {"remove_torrent", nullptr, remove_torrent},
    {"torrent_details", nullptr, torrent_details},
    {"create_torrent_file", nullptr, create_torrent_file},
    {"media_stream_url", media_stream_url, nullptr},
    {"get_settings", get_settings, nullptr},
    {"save_settings", save_settings, nullptr},
    {"get_default_client_status", get_default_client_status, nullptr},
    {"make_default_torrent_client", make_default_torrent_client, nullptr},
    {"take_pending_open_sources", take_pending_open_sources, nullptr},
}};

// Every call is answered once, whatever is thrown beneath its work: an exception
// that escapes a command rejects the call with its text (a responder answers only
// once, so a call already answered stays as it was). A broken invariant still ends
// the task, after its call was answered.
Task<void> answering(Spawned task, shell::AppHandle app, CommandCall call) {
  // The responder is copied before call is moved into the task, so the catch handlers below can
  // still answer.
  const auto responder = call.responder;
  std::optional<support::FatalError> fatal;
  try {
    co_await task(std::move(app), std::move(call));
  } catch (const support::FatalError& error) {
    // The fatal error is kept and rethrown after the catch, once the call is rejected, so the task
    // still ends with it.
    fatal = error;
    responder->reject(error.message());
  } catch (...) {
    responder->reject(support::current_exception_error().to_string());
  }
  if (fatal) throw *fatal;
}

}  // namespace

bool dispatch_command(const shell::AppHandle& app, CommandCall& call) {
  // The projection compares each entry's name with call.name as string views, so matching is exact
  // and case-sensitive.
  const auto command = std::ranges::find(kCommands, std::string_view(call.name), &Command::name);
  if (command == kCommands.end()) return false;
  if (command->in_place) {
    // On the main thread a broken invariant ends the program; anything else thrown
    // is the call's failure.
    const auto responder = call.responder;
    try {
      command->in_place(app, call);
    } catch (const support::FatalError&) {
      throw;
    } catch (...) {
      responder->reject(support::current_exception_error().to_string());
    }
  } else {
    // call is moved into the spawned task, so after a true return for a task command the caller's
    // CommandCall is moved-from.
    app->runtime().spawn(answering(command->task, app, std::move(call)));
  }
  return true;
}

}  // namespace quillbrook::commands
