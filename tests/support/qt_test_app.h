// One QApplication for a whole GUI test program, drawn off screen (also when
// the program is started by hand), and destroyed before exit: network
// managers and their threads go with it, and workers stop while main runs.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

class QtTestApplication : public ::testing::Environment {
public:
    explicit QtTestApplication(const char* name) : name_(name) {}

    void SetUp() override
    {
        static int argc = 1;
        static char* argv[] = {nullptr, nullptr};
        argv[0] = const_cast<char*>(name_);
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc, argv);
    }
    void TearDown() override
    {
        Stopping();
        delete app_;
        app_ = nullptr;
    }

protected:
    // Runs before the application object goes.
    virtual void Stopping() {}

private:
    const char* name_;
    QApplication* app_ = nullptr;
};
