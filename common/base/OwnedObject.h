// An encapsulated object the provider owns (a clone): released when the
// holder leaves its scope, on every path.
#ifndef CORVEX_OWNED_OBJECT_H
#define CORVEX_OWNED_OBJECT_H

namespace corvex::cim {

template <class T>
class Owned {
public:
    explicit Owned(T *object = nullptr) : object_(object) {}
    ~Owned()
    {
        if (object_ != nullptr && object_->ft != nullptr && object_->ft->release != nullptr)
            object_->ft->release(object_);
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    T *get() const { return object_; }
    // A usable object: made, and with a handle.
    explicit operator bool() const { return object_ != nullptr && object_->hdl != nullptr; }

private:
    T *object_;
};

}  // namespace corvex::cim

#endif
