#!/usr/bin/env python3
"""Checks that libqvutil exports the file, snapshot and record functions unmangled."""
import subprocess
import sys

NAMES = """
RealLockFile UT_RealOpenFile UT_RealCreateSnapshot UT_RealCloseFile UT_Copy UT_OpenFile_md
UT_PositionFile_md UT_ReadFile_md UT_WriteFile_md UT_CloseFile_md UT_ErrorHandler
UT_GetTempFileName UT_KeepSame UT_FlushViewFile
UT_NewHeader UT_AddSectionInfo UT_CommitHeader UT_FreeHeader UT_GrabFile
UT_CreateGenericSnapshot UT_createSnapshot UT_CreateFile UT_WriteViewerInfoToFile UT_KeepFile
UT_CloseFile UT_MakeSnapshotName UT_LockFile UT_OpenFile UT_Read UT_ReadFile UT_FileSize
UT_FileHeaderInfo UT_GetFileHeaderInfo UT_GetFileSectionInfo UT_FileSectionInfo
UT_GetSectionInfo UT_CheckMagicEndian UT_CheckSectionEndian UT_FileCheckSectionEndian
UT_FileConvertSectionEndian UT_DumpHeader UT_DumpSection UT_ErrorMessage
UT_WriteJInt UT_WriteJShort UT_WriteJTime UT_WriteString UT_SnapWriteClass
UT_SnapGetWriteClassLength UT_SnapWriteMethod UT_SnapGetWriteMethodLength
UT_SnapWriteMethodLines UT_SnapGetWriteMethodLinesLength UT_SnapWriteTimes
UT_SnapWriteSnapshotBroad UT_SnapGetWriteSnapshotBroadLength UT_ConvertU1 UT_ConvertChar
UT_ConvertU2 UT_ConvertShort UT_ConvertU4 UT_ConvertU8 UT_ConvertID UT_ConvertJInt
UT_ConvertJShort UT_ConvertJTime UT_ConvertString UT_GetFirstByte UT_GetEndian
""".split()

out = subprocess.run(["nm", "-D", "--defined-only", sys.argv[1]], check=True,
                     capture_output=True, text=True).stdout
defined = {line.split()[-1] for line in out.splitlines() if line.strip()}
missing = [n for n in NAMES if n not in defined]
if missing:
    print("not exported unmangled:", " ".join(missing))
    sys.exit(1)
print(f"all {len(NAMES)} functions exported")
