// The check-box cell of a video-mode table's title column: the entry's title
// beside a check box that shows whether the mode is enabled, usable only for
// a valid mode. A click on it selects the row and switches the mode through
// the table's controller (toggleVideoMode).
#pragma once

#include "mac/common/GrabParamEditor/ZetVideoModeEntry.h"

#include <QStyledItemDelegate>
#include <QVariant>

// The role under which the table model hands out a row's entry.
inline constexpr int ZetVideoModeEntryRole = Qt::UserRole + 1;
Q_DECLARE_METATYPE(ZetVideoModeEntryRef)

class ZetVideoModeSwitchCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ZetVideoModeSwitchCell(QObject* parent = nullptr);

    // Only an entry is taken (anything else is ignored): the cell keeps it,
    // its title becomes the entry's title, its state is on when the entry is
    // enabled and the cell is enabled only when the entry is valid.
    void setObjectValue(const QVariant& value);
    QVariant objectValue() const;
    bool hasValidObjectValue() const { return iValue != nullptr; }
    QString title() const { return iTitle; }
    bool state() const { return iState; }
    bool isEnabled() const { return iEnabled; }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    QWidget* createEditor(QWidget*, const QStyleOptionViewItem&, const QModelIndex&) const override { return nullptr; }

private:
    ZetVideoModeEntryRef iValue;
    QString iTitle;
    bool iState = false;
    bool iEnabled = false;
    bool iSkipRelease = false;  // the release that ends a double click
};
