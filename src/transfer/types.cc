/*
 * Turns directions and statuses into the lowercase words kept in stored rows, and turns direction
 * and transfer status words back into values. The parsers hold no words of their own but compare
 * the text with what the name functions return, so both ways agree on spelling.
 */
#include "transfer/types.h"

namespace tv::transfer {

std::string_view DirectionName(Direction d) { return d == Direction::kUpload ? "upload" : "download"; }

std::string_view StatusName(TransferStatus s) {
  // The last value breaks out to the return below, so every path returns a name.
  switch (s) {
    case TransferStatus::kQueued:
      return "queued";
    case TransferStatus::kActive:
      return "active";
    case TransferStatus::kPaused:
      return "paused";
    case TransferStatus::kComplete:
      return "complete";
    case TransferStatus::kFailed:
      break;
  }
  return "failed";
}

std::string_view StatusName(FileStatus s) {
  switch (s) {
    case FileStatus::kPending:
      return "pending";
    case FileStatus::kActive:
      return "active";
    case FileStatus::kComplete:
      break;
  }
  return "complete";
}

std::string_view StatusName(ChunkStatus s) {
  switch (s) {
    case ChunkStatus::kPending:
      return "pending";
    case ChunkStatus::kComplete:
      // Worker::openFileSources compares stored chunks with a literal "complete", so the two must
      // change together.
      return "complete";
    case ChunkStatus::kFailed:
      break;
  }
  return "failed";
}

std::optional<Direction> ParseDirection(std::string_view text) {
  for (Direction d : {Direction::kUpload, Direction::kDownload}) {
    if (DirectionName(d) == text) return d;
  }
  return std::nullopt;
}

std::optional<TransferStatus> ParseTransferStatus(std::string_view text) {
  // A new status must be added to this list too, or its name parses to nothing.
  for (TransferStatus s : {TransferStatus::kQueued, TransferStatus::kActive, TransferStatus::kPaused,
                           TransferStatus::kComplete, TransferStatus::kFailed}) {
    if (StatusName(s) == text) return s;
  }
  return std::nullopt;
}

}  // namespace tv::transfer
