# Writes kbrun/Wide.java: a method with more than 256 local variables, so that the exit handler
# keeps the exception in a slot that needs wide loads and stores, and an exception passes
# through it.
set(out "package kbrun;\n\n// Generated: more than 256 locals.\npublic class Wide {\n")
string(APPEND out "    static int many(int seed) {\n")
foreach(i RANGE 0 299)
  string(APPEND out "        int v${i} = seed + ${i};\n")
endforeach()
string(APPEND out "        if (seed < 0) throw new IllegalStateException(\"wide \" + v299);\n")
string(APPEND out "        return v0 + v150 + v299;\n    }\n}\n")
file(WRITE ${DEST} "${out}")
