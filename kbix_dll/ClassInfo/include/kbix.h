/* The bytecode library's interface: everything an agent or client needs of libkbix. */
#ifndef KBIX_H
#define KBIX_H

#include "kb_error.h"
#include "kb_heap.h"
#include "kb_containers.h"
#include "kb_frame.h"
#include "kb_bytecodebuffer.h"
#include "kb_opcode.h"
#include "kb_signature.h"
#include "kb_constantpool.h"
#include "kb_attribute.h"
#include "kb_member.h"
#include "kb_classinfo.h"
#include "kb_stackmap.h"

#endif
