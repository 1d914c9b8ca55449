#pragma once
// Signal dispositions that every program of the project sets before anything else.

namespace quillbrook::support {

// Writing to a socket or pipe whose reader has gone fails with EPIPE instead of ending
// the process. A client may close a media response at any moment, and sendfile, unlike
// send, cannot be asked for MSG_NOSIGNAL. The first line of every main calls it.
void ignore_sigpipe();

}  // namespace quillbrook::support
