#pragma once
// One listed name on its way through a FilePipeline's rooms (file_intake,
// publish_batch, failed_files): its paths, its claims and its staged
// outputs, and what a failed step says of it. Every room takes the file by
// reference; none keeps it.

#include <functional>
#include <span>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/held_claim.h"
#include "service/core/staged_outputs.h"

// What the records of a file carry as their message. kOperationText: every
// record carries the file's OperationText. kClaimTextUntilClaimed (signing,
// detached verification, re-signing): the records of the steps before and at
// the claim carry the claim text instead, and OperationText is made only
// after the claim.
enum class RecordStyle { kOperationText, kClaimTextUntilClaimed };

struct PipelineFile;
struct WorkFailure;

// Builds the operation's own message (without RulePrefix) from the file and
// the size texts of the input and of the output at that moment.
using DescribeFile =
    std::function<CString(const PipelineFile& file, const CString& inputSize, const CString& outputSize)>;

// One listed name on its way through the steps.
struct PipelineFile {
  CString name;           // the listed bare name
  CString source;         // "Path In"/name
  CString claimed;        // source + ".stp"
  CString errorName;      // "Path Error"/name; the mover sets the name really used
  CString outputStem;     // the output's name without the appended extension
  CString appended;       // what the operation appends to the stem (".p7e", ".zip.p7e", "")
  CString output;         // "Path Out"/outputStem + appended; conflict steps may change it
  CString operationText;  // RulePrefix + the operation's message, remade as the steps go
  bool claimedYet = false;
  CString claimedSize;  // the claimed input's size text, taken once at the claim
  // The claimed input's permission bits once probed (0xFFFFFFFF before):
  // what outputs are published with when the input itself has gone to the
  // output before them.
  DWORD inputPermissions = 0xFFFFFFFF;
  DescribeFile describe;  // the operation's message maker given to Prepare
  // The claim held on the claimed file (and on the partner's) while the file
  // is worked on; released when the last copy of the record goes.
  HeldClaim claim;
  HeldClaim partnerClaim;
  // The outputs settled by the conflict rules, written under temporary
  // names until CompleteFile publishes them (FailFile deletes them).
  StagedOutputs staged;
  // An operation's own publishing (HASH: its hash file's name, then its
  // input's move), set by its work step with the notes of what it names
  // written: CompleteFile runs it with the batch, once the batch is on
  // disk, before the file is recorded. 0, or the failure's code with
  // failure filled: the file is then failed.
  std::function<DWORD(PipelineFile& file, WorkFailure& failure)> publish;
  // The files that publishing names and staged does not hold (HASH: its
  // hash file): their data goes to disk with the batch, before any name.
  std::vector<CString> ownOutputs;

  // Pairs (a data file and its detached signature): set by ClaimPair. The
  // fields above then describe the listed file; partner* the other one.
  bool pair = false;
  bool listedIsData = true;
  CString partnerName;
  CString partnerSource;
  CString partnerClaimed;
  CString partnerErrorName;

  // The data file and the signature of a pair, whichever was listed.
  const CString& DataClaimed() const { return listedIsData ? claimed : partnerClaimed; }
  const CString& SignatureClaimed() const { return listedIsData ? partnerClaimed : claimed; }
};

// For a DescribeFile whose records show, until the claim, the size of the
// claimed name as it was before the claim ("0" while it does not exist):
// that size, or inputSize once the file is claimed.
CString ClaimedSizeText(const PipelineFile& file, const CString& inputSize);

// One output of a set that shares a stem (FileIntake::ResolveStemOutputs).
struct StemOutput {
  CString suffix;    // what follows the stem (and its conflict mark)
  CString* path;     // the output's name as formed; receives the settled one
  bool used = true;  // false: not written this time, neither checked nor renamed
  // A companion that a refused conflict names when only it is taken (CHCK's
  // and CHKX's report, checked as an output of its own); otherwise the
  // refusal names the first output of the set.
  bool namedAlone = false;
  // false: an input goes there itself, unchanged, by the operation's own
  // rename from its claimed name (DCHK's pair): the name is settled with
  // the others but never given a temporary one, so that the input is never
  // where the removal of a killed process's temporary files would take it.
  bool staged = true;
};

// A failure of the work step (or of an operation's own step), as FailFile
// records it.
struct WorkFailure {
  DWORD code = 0;
  CString stageText;              // written after RulePrefix as the record's extra
  bool withoutStageText = false;  // the record carries no extra at all, not even RulePrefix
  CString description;            // the operation's own text; empty: ErrorDescription of code
  CString detail;                 // the library's error stack, after a library failure
  CString partialOutput;          // deleted before the move (and partnerPartialOutput for pairs)
  CString partnerPartialOutput;
  // RunFileOperation ends the operation (with 0) once the file is failed:
  // the names not yet taken wait for the next cycle.
  bool endsOperation = false;
  // Another instance took the file meanwhile (MOVE: moved it to the
  // target): no fault of this one. FailFile lets it go without a record,
  // and without moving it anywhere.
  bool takenByAnother = false;
  // An operation's own publishing (MOVE's move) failed in a way that may
  // have made it all the same (a share lost in the middle of it): the file
  // is neither failed nor moved anywhere, its claim record stays, and the
  // take-back finds where the file is and records it once.
  bool outcomeUnknown = false;
};

// Gives the claimed file(s) their own names back and drops the claims: the
// file is taken again in a later cycle.
void GiveClaimBack(PipelineFile& file);
