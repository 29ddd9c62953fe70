// The fixed tables the console pass-through calls consult: which reads and
// writes the desktop console may ask the daemon to relay, the asset side
// panels, the two routes of the console chat, and the identifier patterns
// the chat and the search summary check. A name outside a table is refused
// before any request is made.
//
// Every table is built once, before the first request can arrive, and is
// read-only afterwards; any number of threads may read it (and match the
// patterns) at the same time without locking.

#ifndef TOLVENAR_API_CONSOLE_TABLES_H_
#define TOLVENAR_API_CONSOLE_TABLES_H_

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tv::api {

// A path parameter of a console read.
struct ConsoleParam {
  // Named in the read's refusals ("pk", "object_type", ...).
  std::string name;
  // When not empty, the only values accepted, compared exactly (case and
  // white space count).
  std::vector<std::string> allowed;
};

// One console read sent with GET.
struct ConsoleResource {
  // Relative to the console base URL; begins "/api/", ends "/", and holds one
  // "%s" per path parameter, in parameter order.
  std::string path;
  std::vector<ConsoleParam> params;
  // The query names passed through from the caller.
  std::vector<std::string> query;
};

// Resource name -> read. 77 rows.
using ConsoleReadTable = std::map<std::string, ConsoleResource, std::less<>>;
const ConsoleReadTable& consoleReadResources();

// Post-read name -> path (no placeholders) of a read-only query sent with
// POST and a JSON body. 10 rows; independent of the read table.
using ConsolePostReadTable = std::map<std::string, std::string, std::less<>>;
const ConsolePostReadTable& consolePostReadPaths();

// The ids a console write path is built from, each already escaped as one
// path segment.
struct ConsoleWritePath {
  std::string ObjectID;
  std::string RelatedID;
};

// One console write action.
struct ConsoleWriteSpec {
  std::string method;
  // The path relative to the console base URL; begins "/api/", ends "/".
  // Which ids an action takes follows from where the builder puts them
  // (declaresObjectID, declaresRelatedID).
  std::function<std::string(const ConsoleWritePath&)> path;
  // The platform's names of the path's values; descriptive only.
  std::vector<std::string> urlParams;
  // The top-level body keys accepted; none = only an empty body or {}.
  std::vector<std::string> allowedFields;
  // Value of a Prefer header; empty = none.
  std::string prefer;
};

// Action name -> write. 59 rows.
using ConsoleWriteTable = std::map<std::string, ConsoleWriteSpec, std::less<>>;
const ConsoleWriteTable& consoleWriteSpecs();

// Whether the action's path carries the object id, or the related id: the
// builder is run once with a probe no real id can hold (a word between two
// zero bytes) in that field and the other one empty.
bool declaresObjectID(const ConsoleWriteSpec& spec);
bool declaresRelatedID(const ConsoleWriteSpec& spec);

// One side panel read of an asset, sent with GET.
struct AssetSidebarReadSpec {
  // The path from the escaped asset id.
  std::function<std::string(std::string_view asset)> path;
  // The query names passed through from the caller.
  std::vector<std::string> query;
};

// Resource name -> side panel read. 13 rows.
using AssetSidebarReadTable = std::map<std::string, AssetSidebarReadSpec, std::less<>>;
const AssetSidebarReadTable& assetSidebarReadSpecs();

// One side panel action on an asset.
struct AssetSidebarWriteSpec {
  std::string method;
  // The path from the escaped asset id and related id.
  std::function<std::string(std::string_view asset, std::string_view related)> path;
  // The top-level body keys accepted; none = only an empty body or {}.
  std::vector<std::string> allowedFields;
  // The action requires a related id.
  bool needsRelated = false;
  // When not empty, the query name that carries the related id; empty = a
  // required related id goes into the path.
  std::string relatedQuery;
};

// Action name -> side panel action. 16 rows.
using AssetSidebarWriteTable = std::map<std::string, AssetSidebarWriteSpec, std::less<>>;
const AssetSidebarWriteTable& assetSidebarWriteSpecs();

// The body fields of a collection statistics request.
const std::vector<std::string>& collectionStatisticsFields();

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
