// A simulated phone in a throwaway state folder, for the scrcpy tests.
#pragma once

#include "phone/phone.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace tessaro::sim::test_support {

// Owns both the phone and its folder. The unique_ptr member rules out copies, so two objects can
// never delete the same folder.
class TempPhone {
public:
    explicit TempPhone(std::string serial = "emulator-5554", int width = 1080, int height = 2400,
                       std::string pin = "") {
        std::random_device rd;
        // Two random numbers in the name keep tests that run at the same time out of each other's
        // state.
        dir_ = std::filesystem::temp_directory_path() / ("sim_scrcpy_test_" + std::to_string(rd()) + std::to_string(rd()));
        PhoneProfile profile;
        profile.serial = std::move(serial);
        profile.product = "beyond1ltexx";
        profile.model = "SM_G973F";
        profile.device = "beyond1";
        profile.width = width;
        profile.height = height;
        profile.pin = std::move(pin);
        phone_ = std::make_unique<Phone>(profile, dir_);
    }
    ~TempPhone() {
        // The phone goes first, so it no longer exists when its folder is deleted.
        phone_.reset();
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters inside a
        // destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    Phone& operator*() { return *phone_; }
    Phone* operator->() { return phone_.get(); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<Phone> phone_;
};

}  // namespace tessaro::sim::test_support
