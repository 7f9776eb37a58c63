// Writes a release-3.7 style backup of a given number of junction records,
// about 1000 bytes each, with other objects between them; every tenth
// record has a line longer than one 99-character piece.
//   usage: bench_backfill_generate <file> <records>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fputs("usage: bench_backfill_generate <file> <records>\n", stderr);
        return 2;
    }
    long records = strtol(argv[2], nullptr, 10);
    FILE *out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const std::string longValue(180, 'q');
    fputs("<?xml version=\"1.0\"?>\n<BACKUP version=\"HV3.7.1\">\n", out);
    for (long i = 0; i < records; ++i) {
        fprintf(out, "  <ZQOBJ type=\"QXROUTE\" id=\"%ld\">\n", i);
        fprintf(out, "    <NAME>/jct%ld</NAME>\n", i);
        fprintf(out, "    <TYPE>tcp</TYPE>\n    <HOST>backend%ld.example.test</HOST>\n", i % 97);
        fputs("    <PORT>443</PORT>\n    <VIRTUALHOST>www.example.test</VIRTUALHOST>\n", out);
        for (int option = 0; option < 14; ++option)
            fprintf(out, "    <OPTION n=\"%d\">value-%02d-abcdefghijklmnop</OPTION>\n", option, option);
        if (i % 10 == 0)
            fprintf(out, "    <COMMENT>%s</COMMENT>\n", longValue.c_str());
        fputs("  </ZQOBJ>\n", out);
        fputs("  <OBJ type=\"ACL\"><NAME>acl</NAME><ENTRY>rTx</ENTRY></OBJ>\n", out);
    }
    fputs("</BACKUP>\n", out);
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
