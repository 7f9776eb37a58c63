// Writes a release-3.7 style backup in one of three shapes:
//   standard  <records> junction records of about 1000 bytes each, with
//             other objects between them; every tenth record has a line
//             longer than one 99-character piece
//   small     <records> junction records of about 110 bytes each (name,
//             host, port), each followed by another object: 585,000 of
//             them make a backup of about 100 MB
//   one       a single junction record of <records> MB
//   usage: bench_backfill_generate <file> <records> [standard|small|one]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fputs("usage: bench_backfill_generate <file> <records> [standard|small|one]\n", stderr);
        return 2;
    }
    long records = strtol(argv[2], nullptr, 10);
    const char *shape = argc == 4 ? argv[3] : "standard";
    FILE *out = fopen(argv[1], "w");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    const std::string longValue(180, 'q');
    fputs("<?xml version=\"1.0\"?>\n<BACKUP version=\"HV3.7.1\">\n", out);
    if (strcmp(shape, "one") == 0) {
        fputs("  <ZQOBJ type=\"QXROUTE\" id=\"0\">\n    <NAME>/big</NAME>\n", out);
        const long lines = records * 1000000 / 50;
        for (long i = 0; i < lines; ++i)
            fprintf(out, "    <OPTION>%08ld-abcdefghijklmnopqrst</OPTION>\n", i);
        fputs("  </ZQOBJ>\n", out);
    } else if (strcmp(shape, "small") == 0) {
        for (long i = 0; i < records; ++i) {
            fprintf(out, "  <ZQOBJ type=\"QXROUTE\" id=\"%ld\">\n    <NAME>/jct%ld</NAME>\n", i, i);
            fprintf(out, "    <HOST>backend%ld.example.test</HOST>\n    <PORT>443</PORT>\n", i % 97);
            fputs("  </ZQOBJ>\n  <OBJ type=\"ACL\"><NAME>acl</NAME></OBJ>\n", out);
        }
    } else {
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
    }
    fputs("</BACKUP>\n", out);
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
