// Records of the platform API that several areas share: transfer sessions
// with their temporary object-store credentials, and the file lists of
// content versions and finished transfers.

#ifndef TOLVENAR_API_RECORDS_H_
#define TOLVENAR_API_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/timefmt.h"

namespace tv::api {

// Temporary object-store credentials issued by the server.
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string region;
  std::string bucket;
};
TV_JSON_RECORD(S3Credentials, TV_FIELD(access_key_id), TV_FIELD(secret_access_key), TV_FIELD(session_token),
               TV_FIELD(region), TV_FIELD(bucket));

// One file of a transfer session or content version.
struct FileEntry {
  std::string filename;
  int64_t size = 0;
  std::string content_type;
  std::string checksum;
  std::string download_url;
};
TV_JSON_RECORD(FileEntry, TV_FIELD(filename), TV_FIELD(size), TV_FIELD_OMITEMPTY(content_type),
               TV_FIELD_OMITEMPTY(checksum), TV_FIELD_OMITEMPTY(download_url));

// An upload transfer session from the server.
struct UploadSession {
  std::string transfer_id;
  S3Credentials credentials;
  std::string endpoint;
  std::string prefix;
  std::vector<FileEntry> files;
  Time expires_at;
};
TV_JSON_RECORD(UploadSession, TV_FIELD(transfer_id), TV_FIELD(credentials), TV_FIELD(endpoint), TV_FIELD(prefix),
               TV_FIELD(files), TV_FIELD(expires_at));

// A download transfer session; the same fields as an upload session.
struct DownloadSession {
  std::string transfer_id;
  S3Credentials credentials;
  std::string endpoint;
  std::string prefix;
  std::vector<FileEntry> files;
  Time expires_at;
};
TV_JSON_RECORD(DownloadSession, TV_FIELD(transfer_id), TV_FIELD(credentials), TV_FIELD(endpoint), TV_FIELD(prefix),
               TV_FIELD(files), TV_FIELD(expires_at));

// A file that a transfer finished.
struct CompletedFile {
  std::string filename;
  int64_t size = 0;
  std::string checksum;
};
TV_JSON_RECORD(CompletedFile, TV_FIELD(filename), TV_FIELD(size), TV_FIELD(checksum));

// A file declared when a content version is created.
struct ContentFile {
  std::string filename;
  int64_t size = 0;
  std::string content_type;
};
TV_JSON_RECORD(ContentFile, TV_FIELD(filename), TV_FIELD(size), TV_FIELD_OMITEMPTY(content_type));

}  // namespace tv::api

#endif  // TOLVENAR_API_RECORDS_H_
