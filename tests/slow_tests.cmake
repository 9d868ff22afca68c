# The cases labelled "slow" (see tests/CMakeLists.txt).
set_tests_properties(
  WholeFileTest.LargestFileIsReadWhole
  GzipGlueTest.SourceOfMoreThanFourGigabytes
  ResignStreamTest.InputsLongerThanOneChunkPassWhole
  ArchiveFilesTest.PythonZip64EntryOfThreeGibibytesUnpacksWhole
  ArchiveFilesTest.PythonZip64EntryOfFiveGibibytesUnpacksWhole
  PowerCutCrashTest.TheNextGroupsClaimRecordsGoToDiskWithABatch
  # A parameterised case is named with its value, as the discovery gives it.
  "ThousandsOfFiles/DescriptorLimitsInTheService.EveryFileIsDoneOnceAndTheInstanceRunsOn/Limit256  # GetParam() = limit 256"
  "ThousandsOfFiles/DescriptorLimitsInTheService.EveryFileIsDoneOnceAndTheInstanceRunsOn/Limit1024  # GetParam() = limit 1024"
  "Fuse/BindfsShare.TwoHostsShareThousandsOfInputsOverFourOperations/Bindfs  # GetParam() = 4-byte object <00-00 00-00>"
  "Fuse/SshfsShare.TwoHostsShareThousandsOfInputsOverFourOperations/Sshfs  # GetParam() = 4-byte object <01-00 00-00>"
  "Fuse/KilledHostShare.AKilledHostsClaimsWaitForItsRestartWhileTheOtherWorksOn/Sshfs  # GetParam() = 4-byte object <01-00 00-00>"
  "Fuse/KilledHostShare.AKilledHostsClaimsWaitForItsRestartAfterTheShareIsMountedAgain/Sshfs  # GetParam() = 4-byte object <01-00 00-00>"
  "Sshfs/ShareLostService.NothingIsLostAndNothingStrayIsLeft/Detached  # GetParam() = 8-byte object <01-00 00-00 00-00 00-00>"
  "Sshfs/ShareLostService.NothingIsLostAndNothingStrayIsLeft/Cut  # GetParam() = 8-byte object <01-00 00-00 01-00 00-00>"
  "Fuse/SharedFolderService.AnotherRootStartedAgainAndAgainRemovesNoLiveWritersOutput/Sshfs  # GetParam() = 4-byte object <01-00 00-00>"
  # Three hosts through three mounts: about 21 s here, longer under the
  # sanitizers, which its twins on two hosts already cover.
  "Fuse/BindfsShare.ThreeHostsOverFiveRuleKindsWithAKillRecordNoOtherHostsWork/Bindfs  # GetParam() = 4-byte object <00-00 00-00>"
  PROPERTIES LABELS slow)
