# Writes Wide.java: a method with more than 256 local slots, so the exit handler's store and
# load of the exception are wide.
set(body "")
foreach(i RANGE 0 139)
  string(APPEND body "        long v${i} = n + ${i};\n")
endforeach()
set(sum "0")
foreach(i RANGE 0 139)
  string(APPEND sum " + v${i}")
endforeach()
file(WRITE ${DEST} "package kbverify;\n\n// Generated: more than 256 local slots.\nclass Wide {\n    static long sum(int n) {\n${body}        try {\n            if (n < 0) throw new IllegalStateException();\n            return ${sum};\n        } catch (IllegalStateException e) {\n            return -1;\n        }\n    }\n}\n")
