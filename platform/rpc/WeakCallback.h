/*
 * Binds an owner's member function to a boost::weak_ptr, so a stored callback does not extend the
 * owner's life. MakeWeakCallback picks the class for zero, one or two arguments from the member's
 * signature, and the object it returns locks the owner anew on each call.
 */
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <utility>

namespace pyr {

// Callables that hold a weak reference to their owner and a member function; they do nothing once the owner
// is gone. For callbacks handed to the runtime by objects that may die first.
template <class T>
class WeakCallback0 {
public:
    using Member = void (T::*)();
    WeakCallback0(const boost::weak_ptr<T>& owner, Member member) : owner_(owner), member_(member) {}
    void operator()() const {
        // The locked pointer lasts until the member returns, so the owner survives even if the
        // call releases the last other reference to it.
        if (boost::shared_ptr<T> self = owner_.lock()) ((*self).*member_)();
    }

private:
    boost::weak_ptr<T> owner_;
    Member member_;
};

template <class T, class A1>
class WeakCallback1 {
public:
    using Member = void (T::*)(A1);
    WeakCallback1(const boost::weak_ptr<T>& owner, Member member) : owner_(owner), member_(member) {}
    template <class X1>
    void operator()(X1&& a1) const {
        // X1 is deduced apart from A1, so conversion happens only at the member call; with the
        // owner gone the argument is not moved from.
        if (boost::shared_ptr<T> self = owner_.lock()) ((*self).*member_)(std::forward<X1>(a1));
    }

private:
    boost::weak_ptr<T> owner_;
    Member member_;
};

template <class T, class A1, class A2>
class WeakCallback2 {
public:
    using Member = void (T::*)(A1, A2);
    WeakCallback2(const boost::weak_ptr<T>& owner, Member member) : owner_(owner), member_(member) {}
    template <class X1, class X2>
    void operator()(X1&& a1, X2&& a2) const {
        if (boost::shared_ptr<T> self = owner_.lock()) ((*self).*member_)(std::forward<X1>(a1), std::forward<X2>(a2));
    }

private:
    boost::weak_ptr<T> owner_;
    Member member_;
};

// T is deduced from both parameters and must agree, so a member inherited from a base class does
// not match a pointer to the derived class.
template <class T>
WeakCallback0<T> MakeWeakCallback(const boost::shared_ptr<T>& owner, void (T::*member)()) {
    return WeakCallback0<T>(owner, member);
}
template <class T, class A1>
WeakCallback1<T, A1> MakeWeakCallback(const boost::shared_ptr<T>& owner, void (T::*member)(A1)) {
    return WeakCallback1<T, A1>(owner, member);
}
template <class T, class A1, class A2>
WeakCallback2<T, A1, A2> MakeWeakCallback(const boost::shared_ptr<T>& owner, void (T::*member)(A1, A2)) {
    return WeakCallback2<T, A1, A2>(owner, member);
}

}  // namespace pyr
