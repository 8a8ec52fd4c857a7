/*
 * Turns the temporary folder's standard path into Qt strings and lists, reads and writes files for
 * tests.
 */
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

QString qtPath(const TempDir& dir) {
    return QFile::decodeName(QByteArray::fromStdString(dir.path().string()));
}

QString qtPath(const TempDir& dir, const QString& name) {
    return qtPath(dir) + QLatin1Char('/') + name;
}

QStringList folderEntries(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A fatal assertion returns from this helper only; the calling test carries on after it.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
