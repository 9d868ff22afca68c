# The cases labelled "slow" (see tests/CMakeLists.txt).
set_tests_properties(
  WholeFileTest.LargestFileIsReadWhole
  GzipGlueTest.SourceOfMoreThanFourGigabytes
  ResignStreamTest.InputsLongerThanOneChunkPassWhole
  ArchiveFilesTest.PythonZip64EntryOfThreeGibibytesUnpacksWhole
  ArchiveFilesTest.PythonZip64EntryOfFiveGibibytesUnpacksWhole
  PowerCutCrashTest.TheNextGroupsClaimRecordsGoToDiskWithABatch
  PROPERTIES LABELS slow)
