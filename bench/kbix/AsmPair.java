// The ASM side of the paired benchmark (asm_pair.py runs both). Holds the classes of one folder
// in memory and answers one line per request on stdin, as kbix_pair_driver does:
//   onepass | twopass  the client's edit done by ASM in its one pass: an entry call (in a
//                      constructor after the call initialising this), a line call at every line
//                      start, an exit call before every return, an exit handler at the end with
//                      its catch-all entry and one full frame {locals none, stack Throwable};
//                      frames passed through, COMPUTE_MAXS; "<ns> <output bytes> <refused>"
//   parse              ClassReader.accept with every method's code visited
//   copy               ClassReader into a ClassWriter given the reader (its copy of the class)
//   warm N             N untimed passes of every mode, for the JIT
//   quit
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

public final class AsmPair {
  static final String AGENT = "com/wmq/qelvar/agentinfo/AgentInfo";
  static final int API = Opcodes.ASM9;

  static final class Edit extends ClassVisitor {
    boolean isInterface;
    String name;
    String superName;
    int version;

    Edit(ClassVisitor next) {
      super(API, next);
    }

    @Override
    public void visit(int version, int access, String name, String signature, String superName,
        String[] interfaces) {
      this.version = version & 0xFFFF;
      this.name = name;
      this.superName = superName;
      isInterface = (access & Opcodes.ACC_INTERFACE) != 0;
      super.visit(version, access, name, signature, superName, interfaces);
    }

    @Override
    public MethodVisitor visitMethod(int access, String mname, String desc, String signature,
        String[] exceptions) {
      MethodVisitor mv = super.visitMethod(access, mname, desc, signature, exceptions);
      if (isInterface || (access & (Opcodes.ACC_ABSTRACT | Opcodes.ACC_NATIVE)) != 0) return mv;
      return new MethodEdit(mv, mname.equals("<init>"), this);
    }
  }

  static final class MethodEdit extends MethodVisitor {
    final boolean constructor;
    final Edit cls;
    boolean entered;
    final Label start = new Label();

    MethodEdit(MethodVisitor next, boolean constructor, Edit cls) {
      super(API, next);
      this.constructor = constructor;
      this.cls = cls;
    }

    void enter() {
      entered = true;
      super.visitLabel(start);
      super.visitMethodInsn(Opcodes.INVOKESTATIC, AGENT, "methodEntry", "()V", false);
    }

    @Override
    public void visitCode() {
      super.visitCode();
      if (!constructor) enter();
    }

    @Override
    public void visitMethodInsn(int op, String owner, String n, String desc, boolean itf) {
      super.visitMethodInsn(op, owner, n, desc, itf);
      // The call initialising this: the first <init> of the class itself or its superclass.
      if (!entered && op == Opcodes.INVOKESPECIAL && n.equals("<init>")
          && (owner.equals(cls.superName) || owner.equals(cls.name)))
        enter();
    }

    @Override
    public void visitLineNumber(int line, Label at) {
      super.visitLineNumber(line, at);
      super.visitIntInsn(Opcodes.SIPUSH, (short) line);
      super.visitMethodInsn(Opcodes.INVOKESTATIC, AGENT, "lineExecute", "(I)V", false);
    }

    @Override
    public void visitInsn(int op) {
      if (op >= Opcodes.IRETURN && op <= Opcodes.RETURN)
        super.visitMethodInsn(Opcodes.INVOKESTATIC, AGENT, "methodExit", "()V", false);
      super.visitInsn(op);
    }

    @Override
    public void visitMaxs(int maxStack, int maxLocals) {
      if (entered) {
        Label handler = new Label();
        super.visitLabel(handler);
        if (cls.version >= 50)
          super.visitFrame(Opcodes.F_FULL, 0, new Object[0], 1, new Object[] {"java/lang/Throwable"});
        super.visitVarInsn(Opcodes.ASTORE, maxLocals);
        super.visitMethodInsn(Opcodes.INVOKESTATIC, AGENT, "methodExitNative", "()V", false);
        super.visitVarInsn(Opcodes.ALOAD, maxLocals);
        super.visitInsn(Opcodes.ATHROW);
        super.visitTryCatchBlock(start, handler, handler, null);
      }
      super.visitMaxs(maxStack, maxLocals);
    }
  }

  static final class Visit extends ClassVisitor {
    final MethodVisitor code = new MethodVisitor(API) {};

    Visit() {
      super(API);
    }

    @Override
    public MethodVisitor visitMethod(int access, String n, String d, String s, String[] e) {
      return code;
    }
  }

  long out;
  int refused;

  void onePass(byte[] c) {
    try {
      ClassReader r = new ClassReader(c);
      ClassWriter w = new ClassWriter(r, ClassWriter.COMPUTE_MAXS);
      r.accept(new Edit(w), 0);
      out += w.toByteArray().length;
    } catch (RuntimeException e) {
      refused++;
    }
  }

  void parse(byte[] c) {
    try {
      new ClassReader(c).accept(new Visit(), 0);
      out += c.length;
    } catch (RuntimeException e) {
      refused++;
    }
  }

  void copy(byte[] c) {
    try {
      ClassReader r = new ClassReader(c);
      ClassWriter w = new ClassWriter(r, 0);
      r.accept(w, 0);
      out += w.toByteArray().length;
    } catch (RuntimeException e) {
      refused++;
    }
  }

  long run(String mode, List<byte[]> classes) {
    out = 0;
    refused = 0;
    long t0 = System.nanoTime();
    switch (mode) {
      case "onepass":
      case "twopass":
        for (byte[] c : classes) onePass(c);
        break;
      case "parse":
        for (byte[] c : classes) parse(c);
        break;
      case "copy":
        for (byte[] c : classes) copy(c);
        break;
      default:
        return -1;
    }
    return System.nanoTime() - t0;
  }

  public static void main(String[] args) throws IOException {
    List<Path> paths;
    try (Stream<Path> s = Files.walk(Paths.get(args[0]))) {
      paths = s.filter(p -> p.toString().endsWith(".class")).sorted().collect(Collectors.toList());
    }
    List<byte[]> classes = new ArrayList<>();
    for (Path p : paths) classes.add(Files.readAllBytes(p));
    System.out.println("ready " + classes.size());
    System.out.flush();
    AsmPair pair = new AsmPair();
    BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
    String line;
    while ((line = in.readLine()) != null) {
      line = line.trim();
      if (line.equals("quit")) break;
      if (line.startsWith("warm ")) {
        int n = Integer.parseInt(line.substring(5));
        for (int i = 0; i < n; i++)
          for (String m : new String[] {"onepass", "parse", "copy"}) pair.run(m, classes);
        System.out.println("warmed");
      } else {
        long t = pair.run(line, classes);
        if (t < 0) System.out.println("error unknown mode " + line);
        else System.out.println(t + " " + pair.out + " " + pair.refused);
      }
      System.out.flush();
    }
  }
}
