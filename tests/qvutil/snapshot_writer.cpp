// Writes snapshot files through the library for the independent reader (snapshot_reader.py):
// a performance file (four sections, the node section filled through the mapping, viewer
// information added afterwards), a coverage file and a thirteen-section heap-like file, and
// prints their paths. Section bytes follow
// pattern(type, k) = (type * 31 + k) & 0xFF.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvutil.h"

namespace {

std::vector<char> pattern(int type, int size) {
  std::vector<char> v(static_cast<size_t>(size));
  for (int k = 0; k < size; k++) v[static_cast<size_t>(k)] = static_cast<char>((type * 31 + k) & 0xFF);
  return v;
}

int fail(const char* what) {
  fprintf(stderr, "%s: %s\n", what, UT_ErrorMessage());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* dir = argv[1];

  // Performance: the caller's buffer holds the symbol table, then the line info.
  {
    std::vector<char> sym = pattern(1, 13), lines = pattern(2, 21), buf = sym;
    buf.insert(buf.end(), lines.begin(), lines.end());
    int id = 0;
    char* name = UT_GrabFile(dir, "perf", nullptr, &id, UT_KIND_PERFORMANCE, 0);
    if (!name) return fail("grab");
    std::string path = name;
    if (!UT_createSnapshot(UT_KIND_PERFORMANCE, id, buf.data(), 13, 88, 21)) return fail("create");
    char* nodes = static_cast<char*>(UT_ReadFile(id, UT_SECTION_CCT_NODE));
    if (!nodes) return fail("read");
    std::vector<char> cct = pattern(3, 88);
    memcpy(nodes, cct.data(), cct.size());
    std::vector<char> viewer = pattern(4, 10);
    if (!UT_WriteViewerInfoToFile(id, viewer.data(), 10)) return fail("viewer");
    printf("%s\n", path.c_str());
    if (!UT_KeepFile(id, nullptr) || !UT_CloseFile(id)) return fail("close");
  }
  // Coverage: symbol table, method data and line info in one buffer.
  {
    std::vector<char> buf = pattern(1, 8), md = pattern(15, 5), lines = pattern(2, 16);
    buf.insert(buf.end(), md.begin(), md.end());
    buf.insert(buf.end(), lines.begin(), lines.end());
    int id = 0;
    char* name = UT_GrabFile(dir, "cov", nullptr, &id, UT_KIND_COVERAGE, 0);
    if (!name) return fail("grab");
    std::string path = name;
    if (!UT_createSnapshot(UT_KIND_COVERAGE, id, buf.data(), 8, 5, 16)) return fail("create");
    printf("%s\n", path.c_str());
    if (!UT_CloseFile(id)) return fail("close");
  }
  // Heap-like: thirteen sections of assorted sizes, one of them empty.
  {
    static const char* names[] = {"SymbolTable", "ObjectTable", "InstanceSeq", "ReferencSeq",
                                  "RefererSeq",  "StackTrace",  "FrameSeq",    "InfoTable",
                                  "FrameTable",  "FieldTable",  "FieldSymbol", "Viewer Info",
                                  "HeapCheckPt"};
    static const int types[] = {1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 4, 16};
    static const int sizes[] = {37, 40, 12, 8, 4, 0, 20, 44, 16, 24, 9, 0, 100};
    std::vector<std::vector<char>> data;
    UT_Header* h = UT_NewHeader(13);
    for (int i = 0; i < 13; i++) {
      data.push_back(pattern(types[i], sizes[i]));
      UT_AddSectionInfo(h, 0, types[i], 1, names[i], sizes[i], data.back().data());
    }
    int id = 0;
    char* name = UT_GrabFile(dir, "heap", nullptr, &id, UT_KIND_HEAP, 0);
    if (!name) return fail("grab");
    std::string path = name;
    if (!UT_CreateGenericSnapshot(id, h)) return fail("create");
    UT_FreeHeader(h);
    printf("%s\n", path.c_str());
    if (!UT_CloseFile(id)) return fail("close");
  }
  return 0;
}
