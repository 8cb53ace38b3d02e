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
      {{"python3"}, {"-c", "print", "{script}"}, "-c"},
      {{"python3"}, {"-mhttp.server", "{script}"}, "-mhttp.server"},
      {{"python3"}, {"-Bc", "x", "{script}"}, "-Bc"},
      {{"python3.11"}, {"-Im", "x", "{script}"}, "-Im"},
      {{"perl"}, {"-e", "x", "{script}"}, "-e"},
      {{"perl"}, {"-ne", "x", "{script}"}, "-ne"},
      {{"perl"}, {"-lane", "x", "{script}"}, "-lane"},
      {{"mytool", "perl5.36"}, {"-wE", "x", "{script}"}, "-wE"},
      {{"node"}, {"-e", "x", "{script}"}, "-e"},
      {{"node"}, {"--eval=x", "{script}"}, "--eval=x"},
      {{"node"}, {"-pe", "x", "{script}"}, "-pe"},
      {{"ruby"}, {"-e", "x", "{script}"}, "-e"},
      {{"ruby"}, {"-ne", "x", "{script}"}, "-ne"},
      {{"php"}, {"-rx", "{script}"}, "-rx"},
      {{"php"}, {"--ru=x", "{script}"}, "--ru=x"},
      {{"lua5.4"}, {"-ex", "{script}"}, "-ex"},
      {{"julia"}, {"--ev", "x", "{script}"}, "--ev"},
      {{"sed"}, {"-n", "-ee", "{script}"}, "-ee"},
      {{"sed"}, {"-ne", "p", "{script}"}, "-ne"},
      {{"sed"}, {"--expr=p", "{script}"}, "--expr=p"},
      {{"sed"}, {"{script}", "-se"}, "-se"},  // sed takes options after its files too
      {{"gawk"}, {"--sour=x", "{script}"}, "--sour=x"},
      {{"zip"}, {"-TT", "python3", "{script}"}, "-TT"},
      {{"zip"}, {"-qTTpython3", "{script}"}, "-qTTpython3"},
      {{"zip"}, {"--unzip-comm=python3", "{script}"}, "--unzip-comm=python3"},
      // the listed flags hold for every program, after the script too
      {{"mytool"}, {"{script}", "-P"}, "-P"},
      {{"magick"}, {"{script}", "--Print=x"}, "--Print=x"},
  };
  return cases;
}

}  // namespace vt::testing
