#pragma once
// Declarations of the kind add-ons pass every day, and the ones that hand a program code to run
// on its command line. The unit test checks them against the rule, the end-to-end test through
// the program's own vt_engine_addon_find.
#include <string>
#include <vector>

namespace vt::testing {

struct AddonArgsCase {
  std::vector<std::string> programs;
  std::vector<std::string> args;
  std::string refused;  // the argument the answer quotes; empty when the declaration passes
  // Run through the real program where it is installed. A refused row: the word, or the end of a
  // word, that is the code; the test puts code there that leaves a mark, and the mark shows the
  // program ran it. A passing row: "{script}", whose file then leaves the mark, and the program
  // must take the options and end well.
  std::string code = {};
};

inline const std::vector<AddonArgsCase>& addon_args_cases() {
  static const std::vector<AddonArgsCase> cases = {
      // ImageMagick
      {{"magick"}, {"{script}", "-set", "colorspace", "Gray", "{out}"}, ""},
      {{"magick"}, {"{script}", "-fx", "u", "{out}"}, ""},
      {{"convert"}, {"{script}", "-map", "palette.png", "{out}"}, ""},
      {{"magick"}, {"{script}", "-contrast-stretch", "2", "-print", "size", "{out}"}, ""},
      // 7-Zip
      {{"7z", "7za"}, {"a", "-mx9", "-mmt4", "{out}", "{script}"}, ""},
      {{"7z"}, {"a", "-mx=9", "-mhe=on", "-ms=on", "{out}", "{script}"}, ""},
      {{"7z"}, {"a", "-m0=lzma2", "-v100m", "{out}", "{script}"}, ""},
      // Ghostscript's -d and -s
      {{"gs"},
       {"-dQUIET", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=png16m", "-dTextAlphaBits=4", "-dFirstPage=1",
        "-sOutputFile=page.png", "{script}"},
       ""},
      // Java, OpenSCAD, Mitsuba
      {{"java"}, {"-Xmx4g", "-Xss4m", "-Dfile.encoding=UTF-8", "-cp", "lib", "{script}"}, ""},
      {{"openscad"}, {"-Dwidth=10", "-Dstart=1", "-o", "{out}", "{script}"}, ""},
      {{"mitsuba"}, {"-Dspp=64", "{script}"}, ""},
      // ffmpeg
      {{"ffmpeg"},
       {"-re", "-f", "lavfi", "{script}", "-crf", "23", "-map", "0", "-ac", "2", "-pix_fmt", "yuv420p", "-fps_mode", "cfr",
        "{out}"},
       ""},
      {{"ffmpeg"}, {"{script}", "-qp", "0", "-cpu-used", "4", "{out}"}, ""},
      // assimp, zip, cwebp, exiftool, optipng, gmsh, xz
      {{"assimp"}, {"export", "{script}", "{out}", "-ptv", "-tri"}, ""},
      {{"zip"}, {"-dc", "{out}", "{script}"}, ""},
      {{"zip"}, {"-9", "-j", "-T", "-tt", "2024-01-01", "-ofile.zip", "{script}"}, ""},
      {{"cwebp"}, {"-mt", "{script}", "-o", "{out}"}, ""},
      {{"exiftool"}, {"-ext", "png", "{script}"}, ""},
      {{"optipng"}, {"-fix", "{script}"}, ""},
      {{"gmsh"}, {"{script}", "-3", "-bin", "-o", "{out}"}, ""},
      {{"xz"}, {"-9e", "-k", "{script}"}, ""},
      // values that happen to be the names of programs no add-on may run
      {{"mytool"}, {"--sort=time", "--mode", "watch", "{script}"}, ""},
      {{"mytool"}, {"--lang", "es", "--channel", "rc", "{script}"}, ""},
      {{"mytool"}, {"bash", "{script}", "--shell=zsh"}, ""},
      // interpreters and command tools with their everyday options
      {{"perl"}, {"-Mstrict", "-Ilib", "-w", "-CSD", "-0777", "-pi.bak", "{script}"}, ""},
      {{"python3", "python"}, {"-u", "-B", "-OO", "-Wignore", "-Xutf8", "{script}", "-vm", "fast"}, ""},
      {{"node"}, {"--max-old-space-size=4096", "--enable-source-maps", "{script}", "-pe", "--printer"}, ""},
      {{"ruby"}, {"-W0", "-rjson", "-Ilib", "{script}", "-ne"}, ""},
      {{"lua5.4"}, {"-W", "-lsocket", "{script}", "-e2"}, ""},
      {{"php8.2"}, {"-d", "memory_limit=1G", "-f", "{script}", "-r"}, ""},
      {{"sed"}, {"-n", "-r", "-s", "-f", "{script}"}, ""},
      {{"gawk"}, {"-f", "{script}", "-v", "mode=fast", "--posix"}, ""},
      {{"julia"}, {"-t4", "--project=.", "{script}", "--eval-all"}, ""},

      // code on the command line, in the spellings the declared program reads
      {{"python3"}, {"-c", "print", "{script}"}, "-c", "print"},
      {{"python3"}, {"-mhttp.server", "{script}"}, "-mhttp.server"},
      {{"python3"}, {"-Bc", "x", "{script}"}, "-Bc", "x"},
      {{"python3.11"}, {"-Im", "x", "{script}"}, "-Im"},
      {{"perl"}, {"-e", "x", "{script}"}, "-e", "x"},
      {{"perl"}, {"-ne", "x", "{script}"}, "-ne", "x"},
      {{"perl"}, {"-lane", "x", "{script}"}, "-lane", "x"},
      {{"mytool", "perl5.36"}, {"-wE", "x", "{script}"}, "-wE", "x"},
      {{"node"}, {"-e", "x", "{script}"}, "-e", "x"},
      {{"node"}, {"--eval=x", "{script}"}, "--eval=x", "x"},
      {{"node"}, {"-pe", "x", "{script}"}, "-pe", "x"},
      {{"ruby"}, {"-e", "x", "{script}"}, "-e", "x"},
      {{"ruby"}, {"-ne", "x", "{script}"}, "-ne", "x"},
      {{"php"}, {"-rx", "{script}"}, "-rx", "x"},
      {{"php"}, {"--ru=x", "{script}"}, "--ru=x"},
      {{"lua5.4"}, {"-ex", "{script}"}, "-ex", "x"},
      {{"julia"}, {"--ev", "x", "{script}"}, "--ev", "x"},
      {{"sed"}, {"-n", "-ee", "{script}"}, "-ee", "e"},
      {{"sed"}, {"-ne", "p", "{script}"}, "-ne", "p"},
      {{"sed"}, {"--expr=p", "{script}"}, "--expr=p", "p"},
      {{"sed"}, {"{script}", "-se"}, "-se"},  // sed takes options after its files too
      {{"gawk"}, {"--sour=x", "{script}"}, "--sour=x", "x"},
      {{"zip"}, {"-TT", "python3", "{script}"}, "-TT"},
      {{"zip"}, {"-qTTpython3", "{script}"}, "-qTTpython3"},
      {{"zip"}, {"--unzip-comm=python3", "{script}"}, "--unzip-comm=python3"},
      // where "{script}" is only an option's value, the program reads on: the options after it count
      {{"python3"}, {"-W", "{script}", "-Ic", "raise"}, "-Ic", "raise"},
      {{"python3"}, {"-W", "{script}", "-qc", "raise"}, "-qc", "raise"},
      {{"python3"}, {"-W", "{script}", "-Ec", "raise"}, "-Ec", "raise"},
      {{"python3"}, {"-W", "{script}", "-Bc", "raise"}, "-Bc", "raise"},
      {{"python3"}, {"-Wd", "-W", "{script}", "-Bc", "raise"}, "-Bc", "raise"},
      {{"node"}, {"--title", "{script}", "-pe", "process.version"}, "-pe", "process.version"},
      {{"node"}, {"--env-file", "{script}", "-pe", "process.version"}, "-pe", "process.version"},
      {{"node"}, {"--redirect-warnings", "{script}", "-pe", "process.version"}, "-pe", "process.version"},
      {{"node"}, {"--inspect-port", "{script}", "-pe", "process.version"}, "-pe", "process.version"},
      {{"node"}, {"-r", "{script}", "-pe", "process.version"}, "-pe", "process.version"},
      {{"node"}, {"--require", "{script}", "-pe", "process.version"}, "-pe", "process.version"},
      {{"node"}, {"--import", "{script}", "-pe", "process.version"}, "-pe", "process.version"},
      {{"ruby"}, {"-r", "{script}", "-we", "x"}, "-we", "x"},
      {{"php"}, {"-d", "{script}", "-r", "CODE"}, "-r", "CODE"},
      {{"php"}, {"-t", "{script}", "-r", "CODE"}, "-r", "CODE"},
      {{"php"}, {"-z", "{script}", "-r", "CODE"}, "-r", "CODE"},
      {{"php"}, {"-f", "{script}", "-r", "CODE"}, "-r", "CODE"},
      {{"julia"}, {"-L", "{script}", "--ev", "x"}, "--ev", "x"},
      {{"octave"}, {"--path", "{script}", "--ev", "x"}, "--ev", "x"},
      // letters that go on to the next one: perl -d and -V, ruby -W with one digit, -K with one letter
      {{"perl"}, {"-de", "CODE", "{script}"}, "-de", "CODE"},
      {{"perl"}, {"-dte", "CODE", "{script}"}, "-dte", "CODE"},
      {{"perl"}, {"-dE", "CODE", "{script}"}, "-dE", "CODE"},
      {{"perl"}, {"-Ve", "qx=id=", "{script}"}, "-Ve", "qx=id="},
      {{"perl"}, {"-VE", "CODE", "{script}"}, "-VE", "CODE"},
      {{"ruby"}, {"-We", "x", "{script}"}, "-We", "x"},
      {{"ruby"}, {"-W0e", "x", "{script}"}, "-W0e", "x"},
      {{"ruby"}, {"-W1e", "x", "{script}"}, "-W1e", "x"},
      {{"ruby"}, {"-W2e", "x", "{script}"}, "-W2e", "x"},
      {{"ruby"}, {"-Kue", "x", "{script}"}, "-Kue", "x"},
      {{"ruby"}, {"-Kse", "x", "{script}"}, "-Kse", "x"},
      // names of listed programs with a target, a debug build or a version
      {{"perl5.36-x86_64-linux-gnu"}, {"-ne", "qx=id=", "{script}"}, "-ne", "qx=id="},
      {{"python3-dbg"}, {"-Ic", "raise", "{script}"}, "-Ic", "raise"},
      {{"python3.11-dbg"}, {"-Ic", "raise", "{script}"}, "-Ic", "raise"},
      // gawk's -W names a long option, abbreviated too; IPython's settings
      {{"gawk"}, {"-Wsource=CODE", "{script}"}, "-Wsource=CODE", "CODE"},
      {{"gawk"}, {"-W", "source=CODE", "{script}"}, "source=CODE", "CODE"},
      {{"gawk"}, {"-W", "source", "CODE", "{script}"}, "source", "CODE"},
      {{"gawk"}, {"-Wso=CODE", "{script}"}, "-Wso=CODE", "CODE"},
      {{"gawk"}, {"-Wsou=CODE", "{script}"}, "-Wsou=CODE", "CODE"},
      {{"ipython3"}, {"--c=CODE", "{script}"}, "--c=CODE", "CODE"},
      {{"ipython3"}, {"--InteractiveShellApp.code_to_run=CODE", "{script}"}, "--InteractiveShellApp.code_to_run=CODE",
       "CODE"},
      {{"ipython3"}, {"{script}", "--c=CODE"}, "--c=CODE", "CODE"},  // IPython reads options after its file
      {{"ipython3"}, {"--TerminalIPythonApp.code_to_run", "CODE", "{script}"}, "--TerminalIPythonApp.code_to_run",
       "CODE"},
      // sed's first operand is its script when no -e or -f gives one
      {{"sed"}, {"1eid", "{script}"}, "1eid", "1eid"},
      {{"sed"}, {"-n", "1eid", "{script}"}, "1eid", "1eid"},
      {{"sed"}, {"e", "{script}"}, "e", "e"},
      {{"gawk"}, {"BEGIN", "{script}"}, "BEGIN", "BEGIN"},
      {{"sed"}, {"-n", "{script}"}, "{script}"},  // the file's path as the script
      // programs beside the interpreters whose options run code
      {{"exiftool"}, {"-if", "qx=id=", "{script}"}, "-if", "qx=id="},
      {{"exiftool"}, {"-ext", "txt", "-if2", "CODE", "{script}"}, "-if2", "CODE"},
      {{"exiftool"}, {"-api", "Filter=qx=id=", "{script}"}, "-api", "qx=id="},
      {{"exiftool"}, {"-API", "filterw=CODE", "-tagsFromFile", "{script}", "{out}"}, "-API"},
      {{"vim"}, {"--cmd", "CODE", "{script}"}, "--cmd", "CODE"},
      {{"vim"}, {"-es", "-Nc", "CODE", "{script}"}, "-Nc", "CODE"},
      {{"emacs"}, {"--batch", "-eval", "CODE", "{script}"}, "-eval"},
      {{"emacs"}, {"--batch", "-execute", "CODE", "{script}"}, "-execute"},
      {{"emacs"}, {"--ev", "CODE", "{script}"}, "--ev"},
      {{"erl"}, {"-noshell", "-eval", "CODE", "{script}"}, "-eval"},
      {{"gimp-console"}, {"-d", "-b", "CODE", "{script}"}, "-b"},
      {{"gimp-console-2.10"}, {"--batch", "CODE", "{script}"}, "--batch"},
      {{"deno"}, {"eval", "CODE", "{script}"}, "eval"},
      {{"zip"}, {"-T", "-TT", "CODE", "{out}", "{script}"}, "-TT", "CODE"},
      {{"zip"}, {"-T", "--unzip-command", "CODE", "{out}", "{script}"}, "--unzip-command", "CODE"},

      // options the real programs take, read as they read them
      {{"jruby"}, {"-Xcompile.invokedynamic=true", "{script}"}, "", "{script}"},
      {{"jruby"}, {"-Xnative.enabled=false", "{script}"}, "", "{script}"},
      {{"jruby"}, {"-Xjit.threshold=0", "{script}"}, "", "{script}"},
      {{"php"}, {"-F", "{script}"}, "", "{script}"},
      {{"php"}, {"-n", "-F", "{script}"}, "", "{script}"},
      {{"php"}, {"--process-file", "{script}"}, "", "{script}"},
      {{"php"}, {"-n", "-d", "memory_limit=1G", "-f", "{script}"}, "", "{script}"},
      {{"python3"}, {"-W", "ignore", "-Xutf8", "{script}", "-c", "x"}, "-c"},  // the listed flags hold
      {{"python3"}, {"-W", "ignore", "-Xutf8", "-sE", "{script}", "-vm", "fast"}, "", "{script}"},
      {{"perl"}, {"-Ilib", "-w", "-0777", "{script}", "-ne"}, "", "{script}"},
      {{"ruby"}, {"-Ilib", "-r", "json", "-W0", "{script}", "-ne"}, "", "{script}"},
      {{"node"}, {"--title", "render", "--stack-size=2000", "{script}", "-pe", "x"}, "", "{script}"},
      {{"sed"}, {"-n", "-f", "{script}", "{script}"}, "", "{script}"},
      {{"sed"}, {"-ni.bak", "-f", "{script}", "{out}"}, ""},
      {{"gawk"}, {"-f", "{script}", "-v", "mode=fast", "{script}"}, "", "{script}"},
      {{"exiftool"}, {"-ext", "txt", "-if", "{script}"}, "-if"},
      {{"exiftool"}, {"-ext", "txt", "-p", "{script}"}, "-p"},
      {{"exiftool"}, {"-api", "LargeFileSupport=1", "-api", "QuickTimeUTC", "{script}"}, ""},
      {{"vim"}, {"-es", "-S", "{script}"}, ""},
      {{"deno"}, {"run", "{script}", "eval"}, ""},
      // the listed flags hold for every program, after the script too
      {{"mytool"}, {"{script}", "-P"}, "-P"},
      {{"magick"}, {"{script}", "--Print=x"}, "--Print=x"},

      // perl compiles what follows a module's name that is not "=" and its words
      {{"perl"}, {"-Mlib-print-qx=id=", "{script}"}, "-Mlib-print-qx=id="},
      {{"perl"}, {"-Mlib-mkdir-x", "{script}"}, "-Mlib-mkdir-x"},
      {{"perl"}, {"-Mlib-CODE", "{script}"}, "-Mlib-CODE", "CODE"},
      {{"perl"}, {"-mlib-CODE", "{script}"}, "-mlib-CODE"},  // perl stops: no name
      {{"perl"}, {"-d=PPPort-print-qx=id=", "{script}"}, "-d=PPPort-print-qx=id="},
      {{"perl"}, {"-d=PPPort-CODE", "{script}"}, "-d=PPPort-CODE", "CODE"},
      {{"perl"}, {"-dt=PPPort-CODE", "{script}"}, "-dt=PPPort-CODE", "CODE"},
      {{"perl"}, {"-wMlib-CODE", "{script}"}, "-wMlib-CODE", "CODE"},
      {{"perl"}, {"-sMlib-CODE", "{script}"}, "-sMlib-CODE", "CODE"},
      {{"perl5.36.0"}, {"-Mlib-CODE", "{script}"}, "-Mlib-CODE", "CODE"},
      {{"PERL"}, {"-wMlib-mkdir-x", "{script}"}, "-wMlib-mkdir-x"},
      // a module's name, "=" and plain words (perl reads them as text), "-" for "no", the debugger's
      {{"perl"}, {"-MPOSIX=floor,ceil", "{script}"}, "-MPOSIX=floor,ceil"},  // "," is no plain word
      {{"perl"}, {"-MPOSIX=floor", "-Mlib=lib", "-M-warnings", "-mstrict", "-wMstrict", "{script}"}, "", "{script}"},
      {{"perl"}, {"-MList=qx=id=", "{script}"}, ""},  // "qx=id=" is the import list's text
      {{"perl"}, {"-d=Trace", "{script}"}, ""},
      {{"perl"}, {"-dt=Trace=all", "-w", "{script}"}, ""},
      // vim reads -s as silent in Ex mode, then c with its command; -w takes a number and goes on
      {{"vim"}, {"-esc", "mks", "{script}"}, "-esc"},
      {{"vim"}, {"-esc", "CODE", "{script}"}, "-esc", "CODE"},
      {{"vim"}, {"-es", "-w5c", "CODE", "{script}"}, "-w5c", "CODE"},
      {{"ex"}, {"-sc", "CODE", "{script}"}, "-sc", "CODE"},
      {{"vim.basic"}, {"-Esc", "CODE", "{script}"}, "-Esc", "CODE"},
      {{"view"}, {"-esc", "CODE", "{script}"}, "-esc", "CODE"},
      {{"rvim"}, {"-Nc", "CODE", "{script}"}, "-Nc", "CODE"},
      {{"rview"}, {"-Nc", "CODE", "{script}"}, "-Nc", "CODE"},
      {{"vimdiff"}, {"-Nc", "CODE", "{script}"}, "-Nc", "CODE"},
      {{"editor"}, {"-Nc", "CODE", "{script}"}, "-Nc", "CODE"},
      {{"vim"}, {"-es", "-V1", "-N", "-S", "{script}"}, ""},
      // exiftool: only its own options take a value; any other word names a tag and takes none
      {{"exiftool"}, {"-j", "-api", "Filter=qx=cmd=", "{script}"}, "-api", "qx=cmd="},
      {{"exiftool"}, {"-q", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-s", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-G1", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-a", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-csv", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-r", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-u", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-fast2", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"-overwrite_original", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},
      {{"exiftool"}, {"{script}", "-api", "Filter=CODE"}, "-api", "CODE"},
      {{"exiftool"}, {"-FileName", "-api", "Filter=CODE", "{script}"}, "-api", "CODE"},  // a tag takes no value
      {{"exiftool"}, {"-j", "-G1", "-a", "-s", "-Artist", "-Artist=Me", "--Comment", "-ext", "txt", "{script}"}, ""},
      // deno's command is its first operand, after options and their values
      {{"deno"}, {"-L", "info", "eval", "Deno.exitCode=3", "{script}"}, "eval"},
      {{"deno"}, {"run", "--allow-read", "-q", "{script}", "--flag"}, ""},
      {{"deno"}, {"task", "{script}"}, "task"},
      {{"deno"}, {"run", "render", "{script}"}, "render"},  // a task of the configuration, or a file
      {{"bun"}, {"exec", "id", "{script}"}, "exec"},
      {{"bun"}, {"x", "cowsay", "{script}"}, "x"},
      {{"bun"}, {"render", "{script}"}, "render"},  // a script of package.json
      {{"bun"}, {"--smol", "{script}", "-e"}, "-e"},  // the listed flags hold
      {{"bun"}, {"--smol", "run", "{script}", "--mode", "fast"}, ""},
      // awk: -W takes a name and nothing more; each awk reads its own -W names
      {{"mawk"}, {"-Wi", "BEGIN", "-f", "{script}"}, "BEGIN", "BEGIN"},
      {{"gawk"}, {"-W", "foo", "TEXT", "-f", "{script}"}, "-W", "TEXT"},
      {{"awk"}, {"-Wbinmode", "TEXT", "-f", "{script}"}, "-Wbinmode", "TEXT"},
      {{"nawk"}, {"-W", "foo", "TEXT", "-f", "{script}"}, "-W", "TEXT"},
      {{"mawk"}, {"-Wi", "-f", "{script}", "{out}"}, "", "{script}"},
      {{"mawk"}, {"-W", "i", "-f", "{script}", "{out}"}, "", "{script}"},
      {{"mawk"}, {"-W", "interactive", "-v", "mode=fast", "-f", "{script}"}, "", "{script}"},
      {{"original-awk"}, {"-safe", "-f", "{script}"}, ""},
      {{"original-awk"}, {"-v", "mode=fast", "-f", "{script}", "{out}"}, "", "{script}"},
      {{"original-awk"}, {"-v", "x=1", "CODE", "{script}"}, "CODE", "CODE"},
      // erl calls a named function with the words after -s, -run and -S
      {{"erl"}, {"-noshell", "-run", "os", "cmd", "x", "{script}"}, "-run"},
      {{"erl"}, {"-noshell", "-s", "file", "make_dir", "X", "{script}"}, "-s"},
      {{"erl"}, {"-noshell", "-run", "file", "make_dir", "CODE", "-s", "init", "stop", "{script}"}, "-run", "CODE"},
      {{"erl"}, {"-noshell", "-s", "file", "make_dir", "CODE", "-s", "init", "stop", "{script}"}, "-s", "CODE"},
      // emacs under its other names, its options with one dash
      {{"emacs-pgtk"}, {"--batch", "-eval", "CODE", "{script}"}, "-eval"},
      {{"emacs-nox"}, {"--batch", "-eval", "CODE", "{script}"}, "-eval", "CODE"},
      {{"emacs-nox"}, {"-batch", "--ev", "CODE", "{script}"}, "--ev", "CODE"},
      {{"emacs-nox"}, {"--batch", "-f", "CODE", "{script}"}, "-f"},
      {{"emacs"}, {"--batch", "-Q", "-l", "{script}"}, ""},
      // node reads V8's options: switches take nothing, so the script is the script
      {{"node"}, {"--harmony", "{script}", "-e2e"}, "", "{script}"},
      {{"node"}, {"--trace-gc", "{script}", "-e2e"}, "", "{script}"},
      {{"node"}, {"--single-threaded", "{script}", "-e2e"}, "", "{script}"},
      {{"node"}, {"--expose_gc", "--no-harmony", "--stack-size=2000", "{script}", "-pe"}, "", "{script}"},
      {{"node"}, {"--no-such-option", "{script}", "-pe", "x"}, "--no-such-option"},  // "no-" only before a switch
      {{"node"}, {"--frobnicate", "{script}", "-pe", "x"}, "--frobnicate"},  // unknown: never takes a word
      // ruby's JIT switches
      {{"ruby"}, {"--mjit", "{script}", "-ne"}, "", "{script}"},
      {{"ruby"}, {"--yjit", "--disable-gems", "{script}", "-ne"}, "", "{script}"},
      {{"ruby"}, {"--frobnicate", "{script}", "-ne", "x"}, "--frobnicate"},
      // lua runs a chunk given with -e
      {{"lua5.4"}, {"-e", "CODE", "{script}"}, "-e"},
      {{"luajit"}, {"-eCODE", "{script}"}, "-eCODE", "CODE"},
      {{"luajit"}, {"-O3", "-jon", "{script}", "-e"}, "-e"},
  };
  return cases;
}

}  // namespace vt::testing
