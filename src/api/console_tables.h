// The fixed tables the console pass-through calls consult: which reads and
// writes the desktop console may ask the daemon to relay, the two routes of
// the console chat, and the identifier patterns the chat and the search
// summary check.
//
// Every table is built once, before the first request can arrive, and is
// read-only afterwards; any number of threads may read it (and match the
// patterns) at the same time without locking.

#ifndef TOLVENAR_API_CONSOLE_TABLES_H_
#define TOLVENAR_API_CONSOLE_TABLES_H_

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tv::api {

// One route of the console chat. Only `method` and `path` are read: the chat
// call builds its bodies itself and always reads an event stream from a
// successful turn.
struct ConsoleChatRoute {
  std::string method;
  // The path, relative to the console base URL, from the thread id already
  // escaped as one path segment.
  std::string (*path)(std::string_view thread);
  // Names of the path's values and of the body's fields; descriptive only.
  std::vector<std::string> urlParams;
  std::vector<std::string> bodyFields;
  bool collectsEventStream = false;
};

// The two chat routes: POST /api/chat/threads/ creates a thread (the builder
// ignores its argument), POST /api/chat/threads/{thread}/messages/ sends a
// turn whose reply is an event stream.
struct ConsoleChatRoutes {
  ConsoleChatRoute threadCreate;  // "chat.thread.create"
  ConsoleChatRoute turn;          // "chat.turn"
};
const ConsoleChatRoutes& consoleChatRoutes();

// A canonical UUID in lower case only (a chat thread id).
const std::regex& chatThreadIDPattern();

// A canonical UUID in either case (an asset id of a search summary).
const std::regex& summaryAssetIDPattern();

}  // namespace tv::api

#endif  // TOLVENAR_API_CONSOLE_TABLES_H_
