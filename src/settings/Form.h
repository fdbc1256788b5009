#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace corvane {

// One section of a grouped form: an optional header, its rows in one rounded box, an optional footer.
// Rows that are hidden leave no gap or divider behind.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(QWidget* parent = nullptr);

    // The header keeps the capitalisation of its text.
    void setHeader(QWidget* header);
    void setHeaderText(const QString& text);
    void setFooterText(const QString& text);
    QWidget* addRow(QWidget* row);

    QLabel* footer() const { return footer_; }
    QWidget* box() const { return box_; }

private:
    QVBoxLayout* layout_;
    QWidget* box_;
    QVBoxLayout* rows_;
    QLabel* footer_ = nullptr;
};

// A page of the settings window: a grouped form that scrolls without scroll bars and only when its
// content is taller than the window.
class FormPage : public QScrollArea {
    Q_OBJECT
public:
    explicit FormPage(QWidget* parent = nullptr);
    // A new section, or `section` placed as the next one.
    FormSection* addSection(FormSection* section = nullptr);
    // Ends the page; call after the last section.
    void finish();

private:
    QWidget* content_;
    QVBoxLayout* layout_;
};

// A label for text from outside (names, errors) or fixed text: never read as rich text.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
QLabel* secondaryLabel(const QString& text, QWidget* parent = nullptr);

}  // namespace corvane
