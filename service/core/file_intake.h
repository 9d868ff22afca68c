#pragma once
// Taking files in: the steps that Admit runs on a prepared file before its
// work step, in a fixed order (SkipTemporaryName, VanishedFileCheck, the
// claim, ProbeInputFile, the settling of the outputs), each of which may end
// the file with its record. A step returns false when the file is finished
// (passed over, left, or moved to the error folder: failed_files), and the
// context's Fatal() then tells whether the journal writer or the mover
// failed. The claims of the listing are recorded by group (claim_groups).
//
// Operations run on the worker thread only; nothing here is locked.

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "platform/cstring.h"
#include "platform/windows_types.h"
#include "service/core/held_claim.h"
#include "service/core/pipeline_context.h"
#include "service/core/pipeline_file.h"

class ClaimGroups;
class FailedFiles;
struct WorkerState;

// What Admit made of a file: go on to the work step, the file is done with
// (passed over, left for a later cycle, or failed and recorded), or the
// operation ends at once with Result().
enum class Admission { kProceed, kSkip, kFatal };

// The steps of FileIntake::Admit that an operation takes, in the order
// Admit runs them. The default is the whole chain with one output.
struct Gates {
  enum class Claim {
    kNone,   // the file is worked on unclaimed (DELE, EXEC)
    kInput,  // ClaimInputFile
    kHold,   // HoldInputFile: the claim alone, the file keeps its name (MOVE)
    kPair,   // ClaimPair with pairExtension (detached signatures)
  };
  enum class Outputs {
    kNone,  // the operation settles its outputs itself, later or never
    kOne,   // ResolveOutputConflict
    kOwn,   // ownOutputs: a set of outputs settled together
  };
  bool skipTemporaryName = true;
  // After SkipTemporaryName: true passes the name over without a record (a
  // partner already taken with its pair, a name that cannot pair).
  std::function<bool(const PipelineFile& file)> passOver = nullptr;
  // passOver is asked before SkipTemporaryName: a partner already taken
  // whose name merely ends in the claim suffix is passed over without the
  // temporary name's record too (SIGN's pairs).
  bool passOverFirst = false;
  bool vanishedFileCheck = true;
  Claim claim = Claim::kInput;
  CString pairExtension = CString();
  // Once the input is claimed, before the probe: the operation's own naming
  // that the records of the probe already show.
  std::function<void(PipelineFile& file)> afterClaim = nullptr;
  bool probe = true;
  Outputs outputs = Outputs::kOne;
  // Outputs::kOwn: a step that ends the file itself as the pipeline's steps
  // do (false: finished, Fatal() telling how).
  std::function<bool(PipelineFile& file)> ownOutputs = nullptr;
};

class FileIntake {
 public:
  FileIntake(PipelineContext& context, ClaimGroups& groups, FailedFiles& failures)
      : context_(context), groups_(groups), failures_(failures) {}
  FileIntake(const FileIntake&) = delete;
  FileIntake& operator=(const FileIntake&) = delete;

  // For an operation that leaves no trace of its work in the folder (DELE,
  // which claims nothing): a listed file found gone with nothing yet to
  // show another instance at work gets its 0xE171800B record only when the
  // run has ended (SettleVanished), since another instance deleting the
  // same listing a name ahead of this one shows itself only a moment later
  // (a deletion of its own that this one meets gone, or a later name gone).
  void HoldVanishedRecords() { holdVanished_ = true; }
  // The files held so: passed over without a record when another instance
  // was seen at work in the input folder since (this run passed over a
  // claim of another's among them), or a look now finds a later listed name
  // gone or still lists a held one; recorded otherwise. False: Fatal().
  bool SettleVanished();

  // True when the last claim was refused because its record could not be
  // written or put on disk (journaled): the disk fails, not the file.
  bool ClaimRecordFailed() const { return claimRecordFailed_; }

  // Takes a prepared file through the steps its gates name, in their
  // order; each step that refuses it ends the chain.
  Admission Admit(PipelineFile& file, const Gates& gates);

  // Passes over a listed name ending in ".stp" (exactly; ".STP" is
  // processed), never renamed or read: a claim of another instance
  // (platform::FileHeldByAClaim) without a record, somebody else's file that
  // merely ends so with one 0xE171800A record per run of the service.
  // (Claims of this service whose process is gone were taken back when the
  // rule first met its folder.) False: passed over.
  bool SkipTemporaryName(PipelineFile& file);
  // Whether another instance took source under the claimed name, after a
  // rename that failed with error: claimed is there, and source is gone, or
  // claimed is held by a claim, or both names hold one file
  // (platform::NamesHoldOneFile); or the rename found claimed taken and
  // both are gone (the other instance finished the file).
  static bool TakenByAnotherClaimant(const CString& source, const CString& claimed, DWORD error);
  // Whether the file at path is gone, as an open of it tells: a network
  // file system's mount may keep describing a name another host removed
  // for many seconds, while an open asks the server.
  static bool GoneAfresh(const CString& path);
  // Refuses a listed name that is a link: nothing is read through it. The
  // link itself (never its target) goes to the error folder with a record.
  // False: refused (or Fatal()).
  bool RefuseLinkedInput(PipelineFile& file);
  // Takes out of names, keeping the order of the rest, every name that is
  // not valid in the file-name encoding (the listing gives its stray bytes
  // as platform::FileNameToWide does, and no call opens such a path). Each
  // gets one 0xE1718024 record per run of the service and stays where it
  // is. The worker calls it on a rule's listing, so that no operation meets
  // such a name. False: Fatal().
  bool SetAsideUnencodableNames(CStringArray& names);
  // Passes over a listed file that no longer exists, with a 0xE171800B
  // record. False: passed over.
  bool VanishedFileCheck(PipelineFile& file);
  // Takes the claim of the source (a lock that lasts while this process
  // works on the file, so that a claim left by a crash can be told from a
  // live one), writes it down (ClaimRecord, so that it is known for ours
  // after a crash), then renames it to its claimed name (never replacing). A link
  // is refused first (RefuseLinkedInput). A file whose claim another process
  // holds at this moment is left for a later cycle without a record; one
  // gone since the listing (another instance took it) gets the 0xE171800B
  // record of VanishedFileCheck. On any other failure (a program that holds
  // it open so that it cannot be renamed included: a sharing violation) the
  // system error is recorded, or 0xE1718024 when the name has no room for
  // the claim suffix, once per run of the service for the same file and
  // error (it would otherwise give a record every cycle), and the file keeps
  // its name for a later cycle.
  // False: not claimed.
  bool ClaimInputFile(PipelineFile& file);
  // The claim alone, for an operation that works on the file under its own
  // name (MOVE): a link is refused, then the claim taken as ClaimInputFile
  // takes it, with its records ("Открытие файла" in place of the rename's
  // text), and the file keeps its name. False: not held.
  bool HoldInputFile(PipelineFile& file);
  // Claims a data file and its detached signature (named data + "." +
  // dsigExt) together, whichever of the two was listed. A pair whose partner
  // is missing is passed over without a record; when the partner cannot be
  // claimed, the listed file gets its name back and the failure is recorded
  // as ClaimInputFile records it (nothing for a passing state).
  bool ClaimPair(PipelineFile& file, const CString& dsigExt);
  // Makes sure nobody else holds the claimed file(s): attributes, then an
  // exclusive open closed at once. Attributes unreadable: recorded, the file
  // stays claimed in the input folder. A file that another program holds
  // open (a reader outside the layer, or another instance sizing it for an
  // instant) is given back under its own name without a record and taken in
  // a later cycle.
  // The claimed input's permission bits are kept (inputPermissions). Open
  // refused otherwise: FailFile (with
  // ". Файл доступен только для чтения" for a read-only file).
  bool ProbeInputFile(PipelineFile& file);
  // Settles file.output: when it exists, with "Rename conf files" 0 the file
  // fails with 80; else up to 100 conflict-free names of the stem (with the
  // appended extension after the mark) are tried. OperationText is remade
  // with the final name.
  bool ResolveOutputConflict(PipelineFile& file);
  // Settles a set of outputs that share one stem in folder (output, copy,
  // report ...): each is folder/stem + its suffix, a conflict mark going
  // after the stem. When none of the used outputs exists, all keep the names
  // they hold. Otherwise with "Rename conf files" 0 the file fails with 80
  // ("Создание файла" of the first output, or of the first taken companion
  // named alone when only such ones are taken); else one mark is drawn per
  // attempt until every used output is free under it, and all of them take
  // it; after 100 attempts the file fails with 80 and the counter text.
  // OperationText is not remade here: the caller describes the file once
  // the names are settled. Every used output's path (but for one not
  // staged, which keeps its settled name) is then its temporary
  // name in its folder (StagedOutputs): the work step writes there, creating
  // the file new, and CompleteFile gives it its settled name. Records show
  // the settled names.
  bool ResolveStemOutputs(PipelineFile& file, const CString& folder, const CString& stem,
                          std::span<const StemOutput> outputs);

 private:
  void RecordVanished(const PipelineFile& file, const CString& source);
  // The 0xE171800B record of a file gone from source's folder with no sign
  // of another instance, held by the worker (OtherClaimants::Hold) where
  // other hosts may reach that folder: a sign of theirs that comes within
  // kAtWorkFor drops it, as one that came before would have. False: to be
  // written now.
  bool HeldForLaterSigns(const CString& source, const CString& message, const CString& description);
  bool ProbeOne(PipelineFile& file, const CString& source, const CString& claimed, HANDLE claim);
  bool TakeClaim(PipelineFile& file, const CString& source, const CString& claimed, HeldClaim& claim);
  // The record of a file left under its own name (source) because it could
  // not be claimed as claimed (empty, or source itself: not renamed), once
  // per run of the service for the same file and code.
  void RecordNotClaimed(PipelineFile& file, DWORD code, const CString& source, const CString& claimed,
                        const CString& description);
  void StageOutputs(PipelineFile& file, const CString& stem, std::span<const StemOutput> outputs);

  PipelineContext& context_;
  ClaimGroups& groups_;
  FailedFiles& failures_;
  bool claimRecordFailed_ = false;
  bool holdVanished_ = false;  // HoldVanishedRecords
  // The records held back, in order.
  struct HeldVanished {
    CString source;
    CString message;
    CString description;
  };
  std::vector<HeldVanished> heldVanished_;
  // Of the names passed over as another instance's, those whose records
  // SettleVanished left to the worker to wait for a sign.
  std::size_t heldForSigns_ = 0;
};

// Writes the worker's held records of vanished files (FileIntake) whose
// time is up with no sign of another instance in their folders, or every
// one (the worker stops): 0, or the journal's failure.
DWORD WriteHeldVanishedRecords(WorkerState& worker, bool every);
