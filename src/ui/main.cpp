#include "ui/ufrmMain.h"

#include <QApplication>
#include <libxml/parser.h>
#include <openssl/ssl.h>

int main(int argc, char** argv) {
    // Without TLS only "https://" requests fail; the program goes on either way.
    OPENSSL_init_ssl(0, nullptr);
    // The listings parse on the main thread; the parser's globals are set up here, once.
    xmlInitParser();

    int result = 0;
    {
        QApplication application(argc, argv);
        TfrmMain frmMain;
        frmMain.show();
        result = QApplication::exec();
    }
    xmlCleanupParser();
    return result;
}
