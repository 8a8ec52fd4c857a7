#pragma once

#include "support/TempDir.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// File helpers shared by the transfer and download tests.
// The directory as a Qt path, and a name inside it.
QString qtPath(const TempDir& dir);
QString qtPath(const TempDir& dir, const QString& name);
// The files of a folder, hidden ones included (a left-over temporary file shows).
QStringList folderEntries(const QString& folder);
// The whole content of a file, or "(missing)".
QByteArray contentOf(const QString& path);
// Writes bytes into a new or emptied file; a failure fails the test.
void writeFile(const QString& path, const QByteArray& bytes);
