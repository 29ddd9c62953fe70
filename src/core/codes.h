// The error codes a client sees: the `code` of "daemon.error" replies and of
// failure events, chosen through CodedError. The platform answers some
// refusals with the same codes ("ERR_QUOTA_EXCEEDED"). Every code is written
// here once; code elsewhere names the constant.

#ifndef TOLVENAR_CORE_CODES_H_
#define TOLVENAR_CORE_CODES_H_

namespace tv::codes {

// The request.
inline constexpr const char* kParseError = "ERR_PARSE_ERROR";
inline constexpr const char* kInvalidInput = "ERR_INVALID_INPUT";
inline constexpr const char* kUnknownMethod = "ERR_UNKNOWN_METHOD";
inline constexpr const char* kNoExecutor = "ERR_NO_EXECUTOR";
inline constexpr const char* kNoTreeExecutor = "ERR_NO_TREE_EXECUTOR";

// Sign-in and access.
inline constexpr const char* kAuthLoginFailed = "ERR_AUTH_LOGIN_FAILED";
inline constexpr const char* kAuthReauthRequired = "ERR_AUTH_REAUTH_REQUIRED";
inline constexpr const char* kPermissionDenied = "ERR_PERMISSION_DENIED";
inline constexpr const char* kTermsAcceptanceRequired = "ERR_TERMS_ACCEPTANCE_REQUIRED";
inline constexpr const char* kOrganizationFeatureRequired = "ERR_ORGANIZATION_FEATURE_REQUIRED";

// Transfers and storage.
inline constexpr const char* kDaemonBusy = "ERR_DAEMON_BUSY";
inline constexpr const char* kTransferNotFound = "ERR_TRANSFER_NOT_FOUND";
inline constexpr const char* kTransferFailed = "ERR_TRANSFER_FAILED";
inline constexpr const char* kStorageError = "ERR_STORAGE_ERROR";
inline constexpr const char* kQuotaExceeded = "ERR_QUOTA_EXCEEDED";

// Refusals of the envelope key service.
inline constexpr const char* kEnvelopeDeniedACL = "ERR_ENVELOPE_DENIED_ACL";
inline constexpr const char* kEnvelopeDeniedStatus = "ERR_ENVELOPE_DENIED_STATUS";
inline constexpr const char* kEnvelopeDeniedExpired = "ERR_ENVELOPE_DENIED_EXPIRED";
inline constexpr const char* kEnvelopeDeniedRevoked = "ERR_ENVELOPE_DENIED_REVOKED";
inline constexpr const char* kEnvelopeHeaderMismatch = "ERR_ENVELOPE_HEADER_MISMATCH";
inline constexpr const char* kEnvelopeThrottled = "ERR_ENVELOPE_THROTTLED";

// Refusals of the console's asset, listing and pass-through requests.
inline constexpr const char* kAssetNotFound = "ERR_ASSET_NOT_FOUND";
inline constexpr const char* kCollectionNotFound = "ERR_COLLECTION_NOT_FOUND";
inline constexpr const char* kRelationshipExists = "ERR_RELATIONSHIP_EXISTS";
inline constexpr const char* kRelationshipNotFound = "ERR_RELATIONSHIP_NOT_FOUND";
inline constexpr const char* kTrashEntryNotFound = "ERR_TRASH_ENTRY_NOT_FOUND";
inline constexpr const char* kConsoleActionUnavailable = "ERR_CONSOLE_ACTION_UNAVAILABLE";
inline constexpr const char* kConsoleActionConflict = "ERR_CONSOLE_ACTION_CONFLICT";
inline constexpr const char* kNetwork = "ERR_NETWORK";

// Anything else the platform or an executor failed with.
inline constexpr const char* kServerError = "ERR_SERVER_ERROR";

}  // namespace tv::codes

#endif  // TOLVENAR_CORE_CODES_H_
