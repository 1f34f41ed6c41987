// Every counted text of the program in English, with 0, 1 and 2: the count's noun agrees with
// it ("1 speaker", "2 speakers"). The texts are those of the translation file, which a test of
// its own keeps current with the code (tests/translations).
#include "platform/EnglishPluralForms.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QXmlStreamReader>

using namespace orvella;

namespace {

struct CountedText
{
    QString context;
    QByteArray source;
    QByteArray comment;
};

QList<CountedText> countedTexts(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<CountedText> texts;
    QXmlStreamReader xml(&file);
    QString context;
    CountedText current;
    bool counted = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("message")) {
            counted = xml.attributes().value(QLatin1String("numerus")) == QLatin1String("yes");
            current = CountedText{context, {}, {}};
        } else if (xml.name() == QLatin1String("source")) {
            current.source = xml.readElementText().toUtf8();
            if (counted)
                texts.append(current);
        } else if (xml.name() == QLatin1String("comment") && counted && !texts.isEmpty()) {
            texts.last().comment = xml.readElementText().toUtf8();
        }
    }
    return xml.hasError() ? QList<CountedText>{} : texts;
}

} // namespace

TEST(EnglishPluralFormsTest, EveryCountedTextAgreesWithItsCount)
{
    ASSERT_TRUE(installEnglishPluralForms()) << "installed again, it stays installed";
    const QList<CountedText> texts =
        countedTexts(qEnvironmentVariable("ORVELLA_BINARY_DIR") + QStringLiteral("/tests/translations/orvella_en.ts"));
    ASSERT_GE(texts.size(), 10) << "the counted texts of the translation file";

    // A count of 1 followed by a plural noun ("1 speakers"), or a choice left to the reader.
    const QRegularExpression pluralAfterOne(QStringLiteral("(^|\\D)1 [a-z]+s\\b"));
    for (const CountedText &text : texts) {
        SCOPED_TRACE(text.context.toStdString() + ": " + text.source.toStdString());
        QStringList forms;
        for (int n : {0, 1, 2}) {
            const QString shown = QCoreApplication::translate(text.context.toUtf8().constData(), text.source.constData(),
                                                              text.comment.isEmpty() ? nullptr : text.comment.constData(), n);
            EXPECT_TRUE(shown.contains(QString::number(n))) << shown.toStdString();
            EXPECT_FALSE(shown.contains(QLatin1String("%n"))) << shown.toStdString();
            EXPECT_FALSE(shown.contains(QLatin1String("(s)"))) << shown.toStdString();
            forms << shown;
        }
        EXPECT_FALSE(pluralAfterOne.match(forms.at(1)).hasMatch()) << forms.at(1).toStdString();
        // 0 and 2 take the same form.
        EXPECT_EQ(QString(forms.at(0)).replace(QLatin1Char('0'), QLatin1Char('2')), forms.at(2));
    }
}
